/*
 * Finds the program's folders from the environment and reads and replaces files in them. Each
 * folder function works out its path afresh, from the test root when one is set, then from the XDG
 * variable, then from HOME, so a change of root affects later calls but not paths already handed
 * out. Folders for keys, temporary and runtime files go through private_folder, which refuses any
 * that another user could control. Writing and copying go through replace_file, which shows
 * readers either the old file or the complete new one; reading goes through open_regular, which
 * turns away anything but regular files.
 */
#include "platform/paths.hpp"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "quillo/build_config.hpp"

namespace quillo::platform {
namespace fs = std::filesystem;
namespace {

std::mutex root_mutex;
std::optional<fs::path> test_root;

// Returns a copy, so callers use the root without holding the lock.
std::optional<fs::path> testing_root() {
  std::lock_guard lock(root_mutex);
  return test_root;
}

std::optional<fs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing counts as unset; otherwise the folders would become relative to the
  // working directory.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> home() { return env_path("HOME"); }

// With no test root and no XDG_DATA_HOME, a HOME of "/home/u" gives "/home/u/.local/share". The
// app's own folder name is added by app_data_dir, not here.
std::optional<fs::path> data_home() {
  if (auto root = testing_root()) return *root / "data";
  if (auto xdg = env_path("XDG_DATA_HOME")) return xdg;
  if (auto h = home()) return *h / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> private_temp_location() {
  if (auto root = testing_root()) return *root / "tmp";
  if (auto xdg = env_path("XDG_CACHE_HOME")) return *xdg / build::app_identifier / "tmp";
  if (auto h = home()) return *h / ".cache" / build::app_identifier / "tmp";
  return std::nullopt;
}

std::optional<fs::path> key_location() {
  if (auto root = testing_root()) return *root / "config" / build::app_identifier;
  if (auto xdg = env_path("XDG_CONFIG_HOME")) return *xdg / build::app_identifier;
  if (auto h = home()) return *h / ".config" / build::app_identifier;
  return std::nullopt;
}

std::string errno_text(int err) { return std::strerror(err); }

// Creates `dir` with mode 0700 (its parents as usual) and checks that it is a folder of this
// user, no symbolic link, that nobody else can enter. `what` names it in errors: "temporary"
// gives "Failed to create temporary dir: ..." and "Temporary dir ... is not private: ...".
std::expected<fs::path, std::string> private_folder(const fs::path& dir, std::string what) {
  std::string title = what;
  title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  std::error_code ec;
  // The error is dropped on purpose: if the parents are missing, the mkdir below fails and reports
  // it.
  fs::create_directories(dir.parent_path(), ec);
  // An existing entry is accepted at this point only because the lstat below then decides whether
  // it may be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("Failed to create {} dir: {}", what, errno_text(errno)));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("Failed to create {} dir: {}", what, errno_text(errno)));
  }
  // Never followed or taken over: someone else could point it anywhere.
  const char* refused = S_ISLNK(st.st_mode)        ? "a symbolic link"
                        : S_ISREG(st.st_mode)      ? "a regular file"
                        : !S_ISDIR(st.st_mode)     ? "not a folder"
                        : st.st_uid != ::geteuid() ? "owned by another user"
                                                   : nullptr;
  if (refused != nullptr) {
    return std::unexpected(
        fmt::format("{} dir {} is {}, not a private folder of this user", title, dir.string(), refused));
  }
  // A folder left at 0755 has 0755 & 077 = 055, so it is narrowed to 0700; one at 0700 gives 0 and
  // is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(
        fmt::format("{} dir {} is not private: {}", title, dir.string(), errno_text(errno)));
  }
  return dir;
}

}  // namespace

void set_folder_root_for_testing(const fs::path& root) {
  std::lock_guard lock(root_mutex);
  if (root.empty()) {
    test_root.reset();
  } else {
    test_root = root;
  }
}

std::expected<fs::path, std::string> app_data_dir() {
  const auto base = data_home();
  if (!base) return std::unexpected(std::string("Cannot find app data directory"));
  const fs::path dir = *base / build::app_identifier;
  std::error_code ec;
  fs::create_directories(*base, ec);
  // The folder holds dictated text (history, the log) and the sign-in: the user's alone. One made
  // by an earlier run with a wider mode is narrowed; a link the user made to elsewhere is used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("Failed to create app data dir: {}", errno_text(errno)));
  }
  struct stat st {};
  // lstat does not follow links, so a link is not a directory here and the mode of the folder it
  // points to stays as the user set it. The is_directory check below does follow it.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0) {
    (void)::chmod(dir.c_str(), 0700);
  }
  if (!fs::is_directory(dir, ec)) {
    // is_directory answers false without an error when a plain file has the name; the error is
    // filled in so that the message does not report success.
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return std::unexpected(fmt::format("Failed to create app data dir: {}", ec.message()));
  }
  return dir;
}

std::expected<fs::path, std::string> log_dir() {
  auto data = app_data_dir();
  if (!data) return data;
  const fs::path dir = *data / "logs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return std::unexpected(fmt::format("Failed to create log dir: {}", ec.message()));
  }
  return dir;
}

std::expected<fs::path, std::string> temp_dir() {
  const auto dir = private_temp_location();
  if (!dir) return std::unexpected(std::string("Cannot find temporary directory"));
  return private_folder(*dir, "temporary");
}

std::expected<fs::path, std::string> key_dir() {
  const auto dir = key_location();
  if (!dir) return std::unexpected(std::string("Cannot find key directory"));
  return private_folder(*dir, "key");
}

std::expected<fs::path, std::string> runtime_dir() {
  std::optional<fs::path> dir;
  if (auto root = testing_root()) {
    dir = *root / "runtime" / build::app_identifier;
  } else if (auto xdg = env_path("XDG_RUNTIME_DIR")) {
    dir = *xdg / build::app_identifier;
  }
  // Only a missing variable falls back to the temporary folder. A runtime folder that fails the
  // privacy checks is an error and is not replaced by another.
  if (!dir) return temp_dir();
  return private_folder(*dir, "runtime");
}

std::expected<fs::path, std::string> data_home_dir() {
  if (auto base = data_home()) return *base;
  return std::unexpected(std::string("Cannot find data directory"));
}

std::expected<fs::path, std::string> config_home_dir() {
  if (auto root = testing_root()) return *root / "config";
  if (auto xdg = env_path("XDG_CONFIG_HOME")) return *xdg;
  if (auto h = home()) return *h / ".config";
  return std::unexpected(std::string("Cannot find config directory"));
}

std::expected<fs::path, std::string> user_profile_dir() {
  if (auto root = testing_root()) return *root / "home";
  if (auto h = home()) return *h;
  return std::unexpected(std::string("Cannot find user profile directory"));
}

namespace {

// Writes every byte of `data` to `fd`; false with errno set when a write fails.
bool write_all(int fd, std::string_view data) {
  // write may take only part of the data, so each round drops what was taken and offers the rest;
  // a signal before anything was written just repeats the round.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A temporary file beside `target`, filled by `fill` (false with errno set on failure), flushed to
// disk and renamed over `target`. The temporary is created exclusively and never through a link,
// and the rename replaces whatever `target` is (a link included) without following it.
template <class Fill>
std::expected<void, std::string> replace_file(const fs::path& target, Fill fill) {
  static std::atomic<unsigned> counter{0};
  // The temporary must be in the target's own folder, since rename cannot cross file systems.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // For "auth.key", process 812 and a counter at 0 the name is ".auth.key.tmp-812-0". O_EXCL below
  // makes a name already taken an error instead of writing into that file.
  const fs::path temp =
      folder / fmt::format(".{}.tmp-{}-{}", target.filename().string(), ::getpid(), counter.fetch_add(1));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("cannot create {}: {}", temp.string(), errno_text(errno)));
  auto fail = [&](const char* what) {
    // Saved first, because close and unlink may change errno before the message is made.
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("{} {}: {}", what, temp.string(), errno_text(err)));
  };
  if (!fill(fd)) return fail("cannot write");
  // Flushed before the rename, so that the new name does not come to stand for contents that have
  // not reached the disk.
  if (::fsync(fd) != 0) return fail("cannot flush");
  // Some file systems report a failed write only at close. This path does not use `fail`, which
  // would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("cannot close {}: {}", temp.string(), errno_text(err)));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("cannot replace {}: {}", target.string(), errno_text(err)));
  }
  return {};
}

// The source opened for reading without blocking, when it is a regular file.
std::expected<int, std::string> open_regular(const fs::path& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait; O_NOCTTY keeps a terminal
  // from becoming the process's controlling one. Links are followed, so a link to a regular file
  // is accepted. On success the caller owns the descriptor and must close it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", path.string(), errno_text(errno)));
  struct stat st {};
  // Examined through the descriptor, not the path, so the file checked is the very file that will
  // be read.
  const char* refused = ::fstat(fd, &st) != 0  ? "cannot be examined"
                        : S_ISDIR(st.st_mode)  ? "it is a folder"
                        : !S_ISREG(st.st_mode) ? "not a regular file"
                                               : nullptr;
  if (refused != nullptr) {
    ::close(fd);
    return std::unexpected(fmt::format("cannot read {}: {}", path.string(), refused));
  }
  return fd;
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const fs::path& target, std::string_view contents,
                                                   unsigned mode) {
  return replace_file(target, [contents, mode](int fd) {
    // The temporary is created with 0600, so another mode needs fchmod, which the umask does not
    // reduce. It is set before any byte is written and before the file gets its final name.
    return (mode == 0600 || ::fchmod(fd, static_cast<mode_t>(mode)) == 0) && write_all(fd, contents);
  });
}

std::expected<int, std::string> open_regular_file(const fs::path& path) { return open_regular(path); }

std::expected<std::string, std::string> read_file(const fs::path& path) {
  return read_file(path, std::numeric_limits<std::uintmax_t>::max());
}

std::expected<std::string, std::string> read_file(const fs::path& path, std::uintmax_t max_bytes) {
  // Opened without blocking and checked before reading: a FIFO or a device in place of a file
  // would otherwise hold start-up forever (or fill memory).
  const auto opened = open_regular(path);
  if (!opened) return std::unexpected(opened.error());
  // Closes the descriptor on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*opened};
  const int fd = *opened;
  const auto too_large = [&] {
    return std::unexpected(fmt::format("cannot read {}: larger than {} bytes", path.string(), max_bytes));
  };
  struct stat st {};
  // Refuses a large file before reading any of it. The size is only a first hint, as the file may
  // grow meanwhile, so the loop checks again.
  if (::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
  std::string contents;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("cannot read {}: {}", path.string(), errno_text(errno)));
    if (n == 0) return contents;
    // `contents` never exceeds the limit, so the subtraction cannot wrap. With a limit of 20000, a
    // first read of 16384 leaves 3616, and a second read of 4000 is refused; a file of exactly
    // 20000 bytes passes.
    if (static_cast<std::uintmax_t>(n) > max_bytes - contents.size()) return too_large();
    contents.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<void, std::string> keep_copy(const fs::path& from, const fs::path& to) {
  const auto source = open_regular(from);
  if (!source) return std::unexpected(source.error());
  // Copied in pieces: a file kept aside for being too large is never held in memory whole.
  auto copied = replace_file(to, [fd = *source](int out) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      if (!write_all(out, std::string_view(buffer, static_cast<std::size_t>(n)))) return false;
    }
  });
  ::close(*source);
  return copied;
}

// Keeps "x.json" as "x.json.bad", replacing an earlier one of that name. Moving leaves nothing at
// `path`, while copying leaves the damaged file where it was. The text in the result is a phrase
// for the caller's message, to be followed by the new path.
std::expected<KeptAside, std::string> keep_damaged_file(const fs::path& path, KeepAside how) {
  fs::path bad = path;
  bad += ".bad";
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::unexpected(std::string("not a regular file"));
  if (how == KeepAside::move) {
    fs::rename(path, bad, ec);
    if (ec) return std::unexpected(ec.message());
    return KeptAside{std::move(bad), "moved it aside as"};
  }
  if (auto kept = keep_copy(path, bad); !kept) return std::unexpected(kept.error());
  return KeptAside{std::move(bad), "kept a copy as"};
}

}  // namespace quillo::platform
