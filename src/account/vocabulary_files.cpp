#include "account/vocabulary_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "account/digest.hpp"
#include "app/app_state.hpp"
#include "platform/file_dialog.hpp"
#include "platform/paths.hpp"
#include "platform/processes.hpp"
#include "text/text.hpp"

namespace quillo::account {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view not_plain_text =
    "Couldn't read that file — make sure it's a plain text (.txt) file saved as UTF-8";
constexpr std::string_view too_large = "File is too large (max 1 MB). Try a smaller file.";

std::string os_error(int err) { return std::generic_category().message(err); }

// A path as the page sees it: what is not UTF-8 becomes U+FFFD.
std::string path_text(const fs::path& path) { return text::sanitize_utf8(path.native()); }

platform::FileDialogOptions text_file_dialog() {
  platform::FileDialogOptions options;
  options.filter = platform::FileFilter{"Text files", {"txt"}};
  return options;
}

// Rewrites the chosen file in place, so a link keeps pointing at it and its permissions stay.
// Opened without blocking: a FIFO with no reader fails instead of holding the task.
std::expected<void, std::string> write_in_place(const fs::path& path, std::string_view contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) return std::unexpected(os_error(errno));
  while (!contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(os_error(errno));
  return {};
}

// The content of the file chosen for an import: its size from the file system first, then only a
// regular file is read, never more than one byte beyond the limit, and never in a way that blocks.
std::expected<std::string, std::string> read_import_file(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return std::unexpected(fmt::format("Failed to read file: {}", os_error(errno)));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string(not_plain_text));
  if (static_cast<std::uintmax_t>(info.st_size) > max_vocab_file_bytes)
    return std::unexpected(std::string(too_large));

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::string(not_plain_text));
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string(not_plain_text));
  }
  std::string content(max_vocab_file_bytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t n = ::read(fd, content.data() + filled, content.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::unexpected(std::string(not_plain_text));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The file grew past the limit after its size was taken.
  if (filled > max_vocab_file_bytes) return std::unexpected(std::string(too_large));
  content.resize(filled);
  return content;
}

// The digest of the last snapshot the program wrote, kept in the private data folder so that a
// later run can tell its own snapshot from the user's edit of it.
std::optional<fs::path> snapshot_digest_path() {
  auto folder = platform::app_data_dir();
  if (!folder) return std::nullopt;
  return *folder / "dictionary_snapshot.sha256";
}

// Whether `current` is what the program last wrote as the snapshot: this run's text, else the
// digest an earlier run left.
bool is_own_snapshot(const std::optional<std::string>& last_written, const std::string& current) {
  if (last_written) return current == *last_written;
  const auto digest_path = snapshot_digest_path();
  if (!digest_path) return false;
  const auto digest = platform::read_file(*digest_path);
  return digest && *digest == sha256_hex(current);
}

// Writes the snapshot and remembers its text as the program's own, in memory and as a digest.
std::expected<std::string, std::string> write_snapshot(std::optional<std::string>& last_written,
                                                       const fs::path& path, std::string contents) {
  if (auto written = platform::write_file_atomic(path, contents); !written)
    return std::unexpected(fmt::format("Failed to write temp file: {}", written.error()));
  // Without the digest a later run only keeps the file as if the user had edited it.
  if (const auto digest_path = snapshot_digest_path())
    (void)platform::write_file_atomic(*digest_path, sha256_hex(contents));
  last_written = std::move(contents);
  return path_text(path);
}

// The snapshot folder, created with its missing parents.
std::expected<fs::path, std::string> make_snapshot_folder() {
  auto folder = vocabulary_snapshot_folder();
  if (!folder) return std::unexpected(fmt::format("Failed to create temp dir: {}", folder.error()));
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (!ec && !fs::is_directory(*folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return std::unexpected(fmt::format("Failed to create temp dir: {}", ec.message()));
  return folder;
}

}  // namespace

std::expected<fs::path, std::string> vocabulary_snapshot_folder() {
  auto temp = platform::temp_dir();
  if (!temp) return std::unexpected(std::move(temp.error()));
  return *temp / "quillo";
}

std::expected<fs::path, std::string> vocabulary_snapshot_path() {
  auto folder = vocabulary_snapshot_folder();
  if (!folder) return folder;
  return *folder / "dictionary.txt";
}

std::string vocabulary_file_text(const std::vector<std::string>& words) {
  if (words.empty()) return "\n";
  std::string out;
  for (const std::string& word : words) {
    out += word;
    out += '\n';
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> vocabulary_from_text(std::string_view content) {
  if (!text::is_valid_utf8(content)) return std::unexpected(std::string(not_plain_text));
  std::vector<std::string> words;
  std::size_t counted = 0;
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty()) continue;
    // Past the limit only the count goes on, for the message.
    if (++counted <= max_vocab_import_words) words.emplace_back(line);
  }
  if (counted > max_vocab_import_words) {
    return std::unexpected(fmt::format(
        "That file has {} words — the maximum is 10,000 per import. Please split it into smaller files.",
        counted));
  }
  return words;
}

runtime::Task<std::expected<std::string, std::string>> export_vocab_dialog(platform::AppHandle app,
                                                                           std::vector<std::string> words) {
  platform::FileDialogOptions options = text_file_dialog();
  options.file_name = "dictionary.txt";
  const platform::FileDialogAnswer chosen =
      co_await platform::show_file_dialog(app, platform::FileDialogKind::save, std::move(options));
  if (chosen.kind == platform::FileDialogAnswer::Kind::cancelled)
    co_return std::unexpected(std::string("cancelled"));
  if (chosen.kind != platform::FileDialogAnswer::Kind::path)
    co_return std::unexpected(std::string("Invalid file path"));
  if (auto written = write_in_place(chosen.path, vocabulary_file_text(words)); !written)
    co_return std::unexpected(fmt::format("Failed to write file: {}", written.error()));
  co_return path_text(chosen.path);
}

runtime::Task<std::expected<std::vector<std::string>, std::string>> import_vocab_file(
    platform::AppHandle app) {
  const platform::FileDialogAnswer chosen =
      co_await platform::show_file_dialog(app, platform::FileDialogKind::open, text_file_dialog());
  if (chosen.kind == platform::FileDialogAnswer::Kind::cancelled)
    co_return std::unexpected(std::string("cancelled"));
  if (chosen.kind != platform::FileDialogAnswer::Kind::path)
    co_return std::unexpected(std::string("Invalid file path"));
  auto content = read_import_file(chosen.path);
  if (!content) co_return std::unexpected(std::move(content.error()));
  co_return vocabulary_from_text(*content);
}

std::expected<std::string, std::string> export_vocab_file(app::AppState& state,
                                                          const std::vector<std::string>& words) {
  auto folder = make_snapshot_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  return state.account.write_vocab_snapshot([&](std::optional<std::string>& last_written) {
    return write_snapshot(last_written, *folder / "dictionary.txt", vocabulary_file_text(words));
  });
}

std::expected<std::string, std::string> export_vocab_file_if_missing(app::AppState& state,
                                                                     const std::vector<std::string>& words) {
  auto folder = make_snapshot_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  const fs::path path = *folder / "dictionary.txt";
  return state.account.write_vocab_snapshot([&](std::optional<std::string>& last_written) {
    // A regular file that holds anything but this run's last snapshot is the user's edit, not yet
    // imported: it stays. Anything else there (a folder) is left to the write to report.
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(path, ec))) {
      const auto current = platform::read_file(path);
      if (!current || !is_own_snapshot(last_written, *current))
        return std::expected<std::string, std::string>(path_text(path));
    }
    return write_snapshot(last_written, path, words.empty() ? std::string() : vocabulary_file_text(words));
  });
}

std::expected<void, std::string> reveal_dictionary_folder() {
  const auto folder = vocabulary_snapshot_folder();
  std::error_code ec;
  if (!folder || !fs::is_directory(fs::symlink_status(*folder, ec)))
    return std::unexpected(std::string("Dictionary folder does not exist yet"));
  platform::ProcessRequest request;
  request.program = "xdg-open";
  request.args = {folder->native()};
  if (auto started = platform::processes()->spawn_detached(request); !started)
    return std::unexpected(fmt::format("Failed to open Explorer: {}", started.error()));
  return {};
}

}  // namespace quillo::account
