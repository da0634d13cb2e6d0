#include "ipc/activity_history.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log/log.hpp"
#include "platform/paths.hpp"

namespace quillo::ipc {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_file_name = "Quillo Voice.log";
constexpr std::size_t diagnostics_max_lines = 40;
constexpr std::size_t diagnostics_max_bytes = 4000;
// Fifty entries of dictated text stay far below this: a larger file is no history and is not
// read into memory.
constexpr std::uintmax_t max_history_file_bytes = 16 * 1024 * 1024;

bool is_continuation_byte(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string activity_history_key(const std::optional<std::string>& email) {
  if (!email || email->empty()) return "anonymous";
  std::string key;
  key.reserve(email->size());
  for (const char ch : *email) {
    const auto c = static_cast<unsigned char>(ch);
    // A multi-byte character gives one "_" from its lead byte; its continuation bytes give none.
    if (is_continuation_byte(c)) continue;
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    key.push_back(kept ? ch : '_');
  }
  return key;
}

std::expected<fs::path, std::string> activity_history_path(const std::optional<std::string>& email) {
  const auto data = platform::app_data_dir();
  if (!data) return std::unexpected(fmt::format("Failed to resolve app data dir: {}", data.error()));
  const fs::path folder = *data / "history";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec && !fs::is_directory(folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return std::unexpected(fmt::format("Failed to create history dir: {}", ec.message()));
  return folder / (activity_history_key(email) + ".json");
}

std::expected<json::OrderedJson, std::string> load_activity_history(const std::optional<std::string>& email) {
  const auto path = activity_history_path(email);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  if (!fs::exists(*path, ec)) return json::OrderedJson::array();
  if (const auto size = fs::file_size(*path, ec); !ec && size > max_history_file_bytes) {
    // Moved aside whole: the page saves a fresh file next time.
    const std::string why = fmt::format("larger than {} bytes", max_history_file_bytes);
    const auto kept = platform::keep_damaged_file(*path, platform::KeepAside::move);
    log::warn(
        log::target::lib, "History file cannot be read ({}); {}", why,
        kept ? fmt::format("{} {}", kept->how, kept->path.string()) : "not moved aside: " + kept.error());
    return std::unexpected(fmt::format("Failed to read history: {}", why));
  }
  const auto text = platform::read_file(*path);
  if (!text) return std::unexpected(fmt::format("Failed to read history: {}", text.error()));
  auto value = json::parse_strict_ordered(*text);
  if (!value) {
    // The page saves over the file next time: a copy keeps what the user had.
    const auto kept = platform::keep_damaged_file(*path, platform::KeepAside::copy);
    log::warn(log::target::lib, "History file cannot be read ({}); {}", value.error(),
              kept ? fmt::format("{} {}", kept->how, kept->path.string()) : "no copy kept: " + kept.error());
    return std::unexpected(fmt::format("Failed to parse history: {}", value.error()));
  }
  if (!value->is_array()) return json::OrderedJson::array();
  return std::move(*value);
}

std::expected<void, std::string> save_activity_history(const std::optional<std::string>& email,
                                                       const json::OrderedJson& entries) {
  // Refused before the path is computed, so a refused payload creates no folder.
  if (!entries.is_array()) return std::unexpected(std::string("History payload must be an array"));
  const auto path = activity_history_path(email);
  if (!path) return std::unexpected(path.error());
  if (auto written = platform::write_file_atomic(*path, json::dump_compact(entries)); !written)
    return std::unexpected(fmt::format("Failed to save history: {}", written.error()));
  return {};
}

bool keep_command_log_line(std::string_view line) {
  static constexpr std::array<std::string_view, 4> markers{"Command mode", "Command STT", "command-error",
                                                           "Vaver Avor"};
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view m) { return line.find(m) != std::string_view::npos; });
}

std::expected<std::string, std::string> get_recent_magic_edit_diagnostics() {
  std::vector<fs::path> candidates;
  if (const auto logs = platform::log_dir()) candidates.push_back(*logs / log_file_name);
  if (const auto data = platform::app_data_dir()) candidates.push_back(*data / "logs" / log_file_name);
  const auto found = std::find_if(candidates.begin(), candidates.end(), [](const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
  });
  if (found == candidates.end()) return std::unexpected(std::string("Vaver Avor log not found"));
  const auto text = platform::read_file(*found);
  if (!text) return std::unexpected(fmt::format("Failed to read log: {}", text.error()));

  std::vector<std::string_view> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }

  std::vector<std::string_view> kept;
  for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < diagnostics_max_lines; ++it) {
    if (keep_command_log_line(*it)) kept.push_back(*it);
  }
  std::reverse(kept.begin(), kept.end());
  std::string joined = fmt::format("{}", fmt::join(kept, "\n"));
  if (joined.size() > diagnostics_max_bytes) {
    std::size_t cut = joined.size() - diagnostics_max_bytes;
    while (cut < joined.size() && is_continuation_byte(static_cast<unsigned char>(joined[cut]))) ++cut;
    joined.erase(0, cut);
  }
  return joined;
}

}  // namespace quillo::ipc
