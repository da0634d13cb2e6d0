#pragma once
// Bounds and manners of one read of outside JSON text, for the readers of json.hpp.
//
// Every reader, with options or without, refuses arrays and objects nested deeper than
// max_depth ("nesting deeper than 256 levels at line 1, column 257"), so nothing that copies or
// writes a value read from outside recurses deeper. No file or message of this program comes
// near it.
#include <cstddef>
#include <limits>

#include "json/json.hpp"

namespace quillo::json {

inline constexpr std::size_t max_depth = 256;

struct ReadOptions {
  // Values the whole text may hold (members and array elements at every level, and the top
  // value itself); one more is refused ("more than 100000 values at line 1, column 9").
  std::size_t max_values = std::numeric_limits<std::size_t>::max();
  // False for a text that may hold secrets: an error then says what is wrong and where, but
  // never quotes what was read (no token, no member name).
  bool quote_input = true;
};
// The bounds of one message from a page's bridge or from a later start of the program.
inline constexpr ReadOptions message_options{.max_values = 100'000};
// The manner of reading a file that holds secrets.
inline constexpr ReadOptions secret_file_options{.quote_input = false};

// The readers of json.hpp, with options.
std::expected<Json, std::string> parse_strict(std::string_view text, const ReadOptions& options);
std::expected<OrderedJson, std::string> parse_strict_ordered(std::string_view text,
                                                             const ReadOptions& options);
std::expected<Json, std::string> parse_lenient(std::string_view text, const ReadOptions& options);
std::expected<OrderedJson, std::string> parse_strict_keeping_repeats(std::string_view text,
                                                                     const ReadOptions& options);

}  // namespace quillo::json
