#pragma once
// The system clipboard, as text. Every write bumps a sequence number, so code can tell whether
// someone else copied something since the program's own write.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The text on the clipboard; none when it holds no text.
  virtual std::expected<std::optional<std::string>, std::string> get_text() = 0;
  virtual std::expected<void, std::string> set_text(std::string_view text) = 0;
  virtual std::expected<void, std::string> clear() = 0;
  // Changes on every write to the clipboard, by this program or another.
  virtual std::uint64_t sequence_number() = 0;
};

}  // namespace quillo::platform
