#pragma once
// The activity history kept natively, one compact JSON array per account in "history/" of the
// app data folder, and the recent Vaver Avor lines of the program's log for problem reports.
// The native side never looks inside a history entry.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace quillo::ipc {

// The file's name without ".json": "anonymous" for no or an empty e-mail; otherwise one character
// per code point, ASCII letters, digits, "-", "." and "_" kept, every other character "_".
std::string activity_history_key(const std::optional<std::string>& email);

// The account's history file; its folder is created (with missing parents) on every call.
std::expected<std::filesystem::path, std::string> activity_history_path(
    const std::optional<std::string>& email);

// The saved array; [] when nothing is saved or the file holds JSON that is not an array.
std::expected<json::OrderedJson, std::string> load_activity_history(const std::optional<std::string>& email);

// Replaces the account's file with `entries` (which must be an array) written compactly; the
// write goes through a temporary file, so a failed save leaves the previous file whole.
std::expected<void, std::string> save_activity_history(const std::optional<std::string>& email,
                                                       const json::OrderedJson& entries);

// Whether a log line belongs to Vaver Avor (case-sensitive markers).
bool keep_command_log_line(std::string_view line);

// The last 40 Vaver Avor lines of "Quillo Voice.log", oldest first, joined by line feeds and cut
// to their last 4,000 bytes on a character boundary; "" when none matches.
std::expected<std::string, std::string> get_recent_magic_edit_diagnostics();

// The same answer for the log file `log`, read from its end in blocks of `block_bytes` until 40
// lines are kept (or the kept lines fill the answer): memory stays bounded whatever the file's
// size. A file that cannot be read gives "Failed to read log: {}".
std::expected<std::string, std::string> read_recent_command_log_lines(const std::filesystem::path& log,
                                                                      std::size_t block_bytes = 64 * 1024);

}  // namespace quillo::ipc
