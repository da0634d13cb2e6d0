#include "ipc/activity_history.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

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

namespace {

constexpr std::array<std::string_view, 4> command_log_markers{"Command mode", "Command STT", "command-error",
                                                              "Vaver Avor"};
constexpr std::size_t longest_marker = [] {
  std::size_t longest = 0;
  for (const std::string_view marker : command_log_markers) longest = std::max(longest, marker.size());
  return longest;
}();
// A kept line longer than this alone fills the answer, so no more of it is needed.
constexpr std::size_t kept_line_bytes = diagnostics_max_bytes + 2;

// The log's lines from the last towards the first, read in blocks from the end of the file, so
// that no more than a block and the kept lines are ever in memory. A line is split as the whole
// file would be (at line feeds, a carriage return before one removed, the final line feed
// starting no line); of each line only its last kept_line_bytes are kept, and whether it holds a
// marker is found across the blocks it spans.
class LinesFromTheEnd {
 public:
  // Adds the bytes before the current line's part seen so far.
  void prepend(std::string_view piece) {
    if (!matched_) {
      std::string window(piece);
      window += seam_;
      matched_ = keep_command_log_line(window);
      window.resize(std::min(window.size(), longest_marker - 1));
      seam_ = std::move(window);
    }
    if (tail_.size() < kept_line_bytes) {
      const std::size_t take = std::min(piece.size(), kept_line_bytes - tail_.size());
      tail_.insert(0, piece.substr(piece.size() - take));
    }
  }
  // The current line is whole: it is kept when it holds a marker. False once 40 lines are kept or
  // the kept lines alone fill the answer, when no earlier line can change it.
  bool end_line(bool ended_by_line_feed) {
    if (matched_) {
      if (ended_by_line_feed && tail_.ends_with('\r')) tail_.pop_back();
      kept_bytes_ += tail_.size() + (kept_.empty() ? 0 : 1);
      kept_.push_back(std::move(tail_));
    }
    tail_.clear();
    seam_.clear();
    matched_ = false;
    return kept_.size() < diagnostics_max_lines && kept_bytes_ <= diagnostics_max_bytes;
  }
  // The kept lines, oldest first.
  std::vector<std::string> take() && {
    std::reverse(kept_.begin(), kept_.end());
    return std::move(kept_);
  }

 private:
  std::string tail_;
  std::string seam_;  // the first bytes of the line seen so far, for a marker across two blocks
  bool matched_ = false;
  std::vector<std::string> kept_;
  std::size_t kept_bytes_ = 0;  // of the kept lines joined by line feeds
};

// Reads `length` bytes at `offset` in full.
bool read_at(int fd, char* out, std::size_t length, std::uint64_t offset) {
  while (length > 0) {
    const ssize_t n = ::pread(fd, out, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the file shrank while it was read
      return false;
    }
    out += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

bool keep_command_log_line(std::string_view line) {
  return std::any_of(command_log_markers.begin(), command_log_markers.end(),
                     [&](std::string_view m) { return line.find(m) != std::string_view::npos; });
}

std::expected<std::string, std::string> read_recent_command_log_lines(const fs::path& log,
                                                                      std::size_t block_bytes) {
  const auto opened = platform::open_regular_file(log);
  if (!opened) return std::unexpected(fmt::format("Failed to read log: {}", opened.error()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*opened};
  struct stat st {};
  if (::fstat(closer.fd, &st) != 0) {
    return std::unexpected(fmt::format("Failed to read log: cannot read {}: {}", log.string(),
                                       std::generic_category().message(errno)));
  }
  // The logger appends meanwhile: the lines are those of the file as long as it was at the start.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  LinesFromTheEnd lines;
  std::string block(std::max<std::size_t>(block_bytes, 1), '\0');
  bool more = true;
  bool ended_by_line_feed = false;
  for (std::uint64_t unread = size; more && unread > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), unread));
    unread -= n;
    if (!read_at(closer.fd, block.data(), n, unread)) {
      return std::unexpected(fmt::format("Failed to read log: cannot read {}: {}", log.string(),
                                         std::generic_category().message(errno)));
    }
    std::string_view rest(block.data(), n);
    if (unread + n == size && rest.ends_with('\n')) {
      // The final line feed ends the last line and begins none.
      ended_by_line_feed = true;
      rest.remove_suffix(1);
    }
    for (;;) {
      const auto feed = rest.rfind('\n');
      lines.prepend(feed == std::string_view::npos ? rest : rest.substr(feed + 1));
      if (feed == std::string_view::npos) break;
      more = lines.end_line(ended_by_line_feed);
      if (!more) break;
      ended_by_line_feed = true;
      rest = rest.substr(0, feed);
    }
  }
  if (more && size > 0) lines.end_line(ended_by_line_feed);  // the file's first line

  const std::vector<std::string> kept = std::move(lines).take();
  std::string joined = fmt::format("{}", fmt::join(kept, "\n"));
  if (joined.size() > diagnostics_max_bytes) {
    std::size_t cut = joined.size() - diagnostics_max_bytes;
    while (cut < joined.size() && is_continuation_byte(static_cast<unsigned char>(joined[cut]))) ++cut;
    joined.erase(0, cut);
  }
  return joined;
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
  return read_recent_command_log_lines(*found);
}

}  // namespace quillo::ipc
