#pragma once
// The program's one logger: level Info, records tagged with their module target
// ("quillovoice_lib", "quillovoice_lib::stt", ...), written to standard output and, once the log
// folder is known, to "Quillo Voice.log". Records made before the file opens are held and
// written to it when it does. Never pass tokens or one-time codes to these functions.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace quillo::log {

namespace target {
inline constexpr std::string_view lib = "quillovoice_lib";
inline constexpr std::string_view audio = "quillovoice_lib::audio";
inline constexpr std::string_view stt = "quillovoice_lib::stt";
}  // namespace target

enum class Level { debug, info, warn, error };

inline constexpr const char* log_file_name = "Quillo Voice.log";
// The log file's bound: a record that would take it past this moves the file to
// previous_log_file_name (replacing the one kept before) and begins a new one.
inline constexpr std::uintmax_t max_log_file_bytes = 10 * 1024 * 1024;
inline constexpr const char* previous_log_file_name = "Quillo Voice.log.1";

// The logger's level is Info: debug records are dropped. Callers that build an expensive debug
// text can ask first.
constexpr bool enabled(Level level) { return level != Level::debug; }

// Writes one record (dropped when below the logger's level).
void write(Level level, std::string_view target, std::string_view message);
// Formats one record into a buffer of its own and writes it, so that a short record takes no
// string of its own on the way.
void vwrite(Level level, std::string_view target, fmt::string_view format, fmt::format_args args);

template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if constexpr (enabled(Level::debug)) {
    vwrite(Level::debug, target, fmt::string_view(f), fmt::make_format_args(args...));
  } else {
    (void)target, (void)f, ((void)args, ...);
  }
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  vwrite(Level::info, target, fmt::string_view(f), fmt::make_format_args(args...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  vwrite(Level::warn, target, fmt::string_view(f), fmt::make_format_args(args...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  vwrite(Level::error, target, fmt::string_view(f), fmt::make_format_args(args...));
}

// Opens (appends to) "Quillo Voice.log" in `folder`, creating the folder, and writes the records
// held so far into it; the file is rotated at max_log_file_bytes. Returns an error text when the
// file cannot be opened; logging to standard output goes on either way.
std::optional<std::string> open_log_file(const std::filesystem::path& folder);
// Closes the log file (records are held again until the next open). For tests and shutdown.
void close_log_file();
// Turns the standard-output copy of the records on or off (on by default).
void set_stdout_enabled(bool enabled);

// One record as a test sees it.
struct Record {
  Level level;
  std::string target;
  std::string message;
};

// Collects every record written while it is alive (on any thread), for tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Records whose message equals `message` exactly.
  std::size_t count(std::string_view message) const;
  bool contains(Level level, std::string_view message) const;
  // Records whose message contains `fragment`.
  std::size_t count_containing(std::string_view fragment) const;
  void clear();

 private:
  struct State;
  State* state_;
};

// Formatting helpers for values inside log lines.
// A text as a quoted, escaped literal: x"y -> "x\"y".
std::string quoted(std::string_view text);
// An optional text: None, or Some("x").
std::string optional_text(const std::optional<std::string>& value);
// A URL without its query and fragment (they can carry tokens or sign-in state).
std::string url_without_query(std::string_view url);

}  // namespace quillo::log
