#include "log/log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <expected>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace quillo::log {
namespace {

constexpr const char* pattern = "[%Y-%m-%d][%H:%M:%S.%e][%n][%l] %v";
constexpr std::size_t max_held_records = 5000;
constexpr std::size_t max_record_bytes = 16 * 1024;

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warn:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return Level::debug;
    case spdlog::level::info:
      return Level::info;
    case spdlog::level::warn:
      return Level::warn;
    default:
      return Level::error;
  }
}

// Holds formatted records until the log file exists, then hands them over.
class HoldSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::deque<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(held_, {});
  }
  void set_holding(bool holding) {
    std::lock_guard lock(mutex_);
    holding_ = holding;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!holding_) return;
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    held_.emplace_back(formatted.data(), formatted.size());
    if (held_.size() > max_held_records) held_.pop_front();
  }
  void flush_() override {}

 private:
  std::deque<std::string> held_;
  bool holding_ = true;
};

// The log folder and the log file in it, both opened without following a link; the folder is
// kept open so that the rotation renames and creates in that folder, whatever its path becomes.
struct LogDescriptors {
  int dir = -1;
  int file = -1;
  std::uintmax_t size = 0;
};

// Opens (creating it) the log file in the open folder `dir` for appending, refusing a link or
// anything but a regular file, and makes it the user's alone (0600) through its descriptor.
std::expected<int, std::string> open_log_in(int dir, const std::filesystem::path& folder,
                                            std::uintmax_t* size) {
  const int fd =
      ::openat(dir, log_file_name,
               O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
  const int err = errno;
  const auto path = folder / log_file_name;
  if (fd < 0) {
    return std::unexpected(err == ELOOP ? "refusing the log file " + path.string() + ": a symbolic link"
                                        : "cannot open " + path.string() + ": " + std::strerror(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected("refusing the log file " + path.string() + ": not a regular file");
  }
  (void)::fchmod(fd, 0600);
  *size = static_cast<std::uintmax_t>(st.st_size);
  return fd;
}

// Appends records to the log file through the descriptor the hub opened (never reopened by a
// path, so a link planted later is never followed). A record that would take the file past
// max_log_file_bytes first moves it to previous_log_file_name and begins a new file.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FileSink(LogDescriptors fds, std::filesystem::path folder) : fds_(fds), folder_(std::move(folder)) {}
  ~FileSink() override {
    ::close(fds_.file);
    ::close(fds_.dir);
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  void write_text(std::string_view text) {
    std::lock_guard lock(mutex_);
    append(text);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    append(std::string_view(formatted.data(), formatted.size()));
  }
  void flush_() override {}

 private:
  // Under the sink's mutex.
  void append(std::string_view text) {
    if (fds_.size > 0 && fds_.size + text.size() > max_log_file_bytes) rotate();
    while (!text.empty()) {
      const ssize_t n = ::write(fds_.file, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk loses the record, not the program
      text.remove_prefix(static_cast<std::size_t>(n));
      fds_.size += static_cast<std::uintmax_t>(n);
    }
  }

  // The rename replaces whatever stands at the previous file's name (a planted link included)
  // without following it. When the new file cannot be made, records go on into the old one and
  // the next rotation is tried a bound later.
  void rotate() {
    fds_.size = 0;
    if (::renameat(fds_.dir, log_file_name, fds_.dir, previous_log_file_name) != 0) return;
    std::uintmax_t size = 0;
    if (auto fd = open_log_in(fds_.dir, folder_, &size)) {
      ::close(fds_.file);
      fds_.file = *fd;
      fds_.size = size;
    }
  }

  LogDescriptors fds_;
  std::filesystem::path folder_;
};

// Opens the log folder and the log file in it for appending, refusing a folder or a file that is
// a symbolic link: the folder is made the user's alone (0700) and the file 0600 through their
// descriptors.
std::expected<LogDescriptors, std::string> open_log_descriptors(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("cannot create " + folder.string() + ": " + std::strerror(errno));
  }
  LogDescriptors fds;
  fds.dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fds.dir < 0) {
    const int err = errno;
    return std::unexpected(err == ELOOP || err == ENOTDIR
                               ? "refusing the log folder " + folder.string() +
                                     ": not a folder (a symbolic link?)"
                               : "cannot open " + folder.string() + ": " + std::strerror(err));
  }
  (void)::fchmod(fds.dir, 0700);
  auto file = open_log_in(fds.dir, folder, &fds.size);
  if (!file) {
    ::close(fds.dir);
    return std::unexpected(file.error());
  }
  fds.file = *file;
  return fds;
}

// Copies records into the live Capture objects.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void add(std::vector<Record>* records, std::mutex* mutex) {
    std::lock_guard lock(mutex_);
    targets_.push_back({records, mutex});
  }
  void remove(std::vector<Record>* records) {
    std::lock_guard lock(mutex_);
    std::erase_if(targets_, [&](const auto& t) { return t.first == records; });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    for (auto& [records, mutex] : targets_) {
      std::lock_guard lock(*mutex);
      records->push_back({from_spdlog(msg.level), std::string(msg.logger_name.data(), msg.logger_name.size()),
                          std::string(msg.payload.data(), msg.payload.size())});
    }
  }
  void flush_() override {}

 private:
  std::vector<std::pair<std::vector<Record>*, std::mutex*>> targets_;
};

class Hub {
 public:
  Hub()
      : dist_(std::make_shared<spdlog::sinks::dist_sink_mt>()),
        stdout_(std::make_shared<spdlog::sinks::stdout_sink_mt>()),
        hold_(std::make_shared<HoldSink>()),
        capture_(std::make_shared<CaptureSink>()) {
    stdout_->set_pattern(pattern);
    hold_->set_pattern(pattern);
    dist_->add_sink(stdout_);
    dist_->add_sink(hold_);
    dist_->add_sink(capture_);
  }

  spdlog::logger& logger(std::string_view target) {
    std::lock_guard lock(mutex_);
    auto it = loggers_.find(target);
    if (it == loggers_.end()) {
      auto logger = std::make_shared<spdlog::logger>(std::string(target), dist_);
      logger->set_level(spdlog::level::info);
      logger->flush_on(spdlog::level::info);
      it = loggers_.emplace(std::string(target), std::move(logger)).first;
    }
    return *it->second;
  }

  std::optional<std::string> open_file(const std::filesystem::path& folder) {
    std::lock_guard lock(file_mutex_);
    // The log holds dictated text: its folder is the user's alone, the file 0600, also when an
    // earlier run left them more open. A refused folder or file leaves the log on stdout.
    auto fds = open_log_descriptors(folder);
    if (!fds) {
      hold_->set_holding(false);
      return fds.error();
    }
    auto sink = std::make_shared<FileSink>(*fds, folder);
    // Write the held records first, then let the sink append after them.
    for (const auto& line : hold_->take()) sink->write_text(line);
    sink->set_pattern(pattern);
    if (file_) dist_->remove_sink(file_);
    file_ = sink;
    dist_->add_sink(file_);
    hold_->set_holding(false);
    return std::nullopt;
  }

  void close_file() {
    std::lock_guard lock(file_mutex_);
    if (file_) dist_->remove_sink(file_);
    file_.reset();
    hold_->set_holding(true);
  }

  void set_stdout(bool enabled) {
    std::lock_guard lock(file_mutex_);
    dist_->remove_sink(stdout_);
    if (enabled) dist_->add_sink(stdout_);
  }

  CaptureSink& capture() { return *capture_; }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers_;
  std::mutex file_mutex_;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist_;
  std::shared_ptr<spdlog::sinks::stdout_sink_mt> stdout_;
  std::shared_ptr<HoldSink> hold_;
  std::shared_ptr<CaptureSink> capture_;
  std::shared_ptr<FileSink> file_;
};

Hub& hub() {
  static Hub* instance = new Hub();  // never destroyed: threads may log during exit
  return *instance;
}

// The escape of one control character (C0 or DEL) in the log's literal notation.
void append_control(std::string& out, unsigned char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\0':
      out += "\\0";
      break;
    default:
      out += fmt::format("\\u{{{:x}}}", c);
  }
}

// Length of the well-formed UTF-8 sequence that starts `text`, 0 when it is none.
std::size_t sequence_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  if (length == 0 || text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// Whether shown_record leaves `text` as it is: no control character and no malformed sequence.
bool shown_as_is(std::string_view text) {
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    const std::size_t length = sequence_length(text);
    if (c < 0x20 || c == 0x7f || length == 0) return false;
    if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) return false;
    text.remove_prefix(length);
  }
  return true;
}

// A record as the log writes it: every control character (C0, DEL, C1) escaped in the log's
// literal notation, so no value from outside can end the line or start a forged one, and a
// record longer than max_record_bytes cut at a character boundary with its full size noted.
// The program's own format texts hold no control character, so each is a value's, escaped
// once; a value already quoted (log::quoted) holds none either.
std::string shown_record(std::string_view text) {
  std::string out;
  std::string_view kept = text;
  if (kept.size() > max_record_bytes) {
    std::size_t cut = max_record_bytes;
    while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;
    kept = kept.substr(0, cut);
  }
  out.reserve(out.size() + kept.size());
  while (!kept.empty()) {
    const auto c = static_cast<unsigned char>(kept[0]);
    const std::size_t length = sequence_length(kept);
    if (c < 0x20 || c == 0x7f) {
      append_control(out, c);
    } else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(kept[1]) < 0xA0) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(kept[1]));  // C1: U+0080 to U+009F
      kept.remove_prefix(1);
    } else if (length == 0) {
      out += fmt::format("\\x{{{:x}}}", c);  // a byte of no character (an 8-bit C1 among them)
    } else {
      out.append(kept.substr(0, length));
      kept.remove_prefix(length - 1);
    }
    kept.remove_prefix(1);
  }
  if (text.size() > max_record_bytes) out += fmt::format("\u2026 ({} bytes in all)", text.size());
  return out;
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message) {
  spdlog::logger& logger = hub().logger(target);
  // Most records need no escape and no cut: those go to the sinks as they are, without a copy.
  if (message.size() <= max_record_bytes && shown_as_is(message)) {
    logger.log(spdlog::source_loc{}, to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
    return;
  }
  const std::string shown = shown_record(message);
  logger.log(spdlog::source_loc{}, to_spdlog(level), spdlog::string_view_t(shown.data(), shown.size()));
}

void vwrite(Level level, std::string_view target, fmt::string_view format, fmt::format_args args) {
  fmt::memory_buffer record;
  fmt::vformat_to(std::back_inserter(record), format, args);
  write(level, target, std::string_view(record.data(), record.size()));
}

std::optional<std::string> open_log_file(const std::filesystem::path& folder) {
  return hub().open_file(folder);
}
void close_log_file() { hub().close_file(); }
void set_stdout_enabled(bool enabled) { hub().set_stdout(enabled); }

struct Capture::State {
  mutable std::mutex mutex;
  std::vector<Record> records;
};

Capture::Capture() : state_(new State) { hub().capture().add(&state_->records, &state_->mutex); }
Capture::~Capture() {
  hub().capture().remove(&state_->records);
  delete state_;
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::size_t Capture::count(std::string_view message) const {
  std::lock_guard lock(state_->mutex);
  return std::count_if(state_->records.begin(), state_->records.end(),
                       [&](const Record& r) { return r.message == message; });
}

bool Capture::contains(Level level, std::string_view message) const {
  std::lock_guard lock(state_->mutex);
  return std::any_of(state_->records.begin(), state_->records.end(),
                     [&](const Record& r) { return r.level == level && r.message == message; });
}

std::size_t Capture::count_containing(std::string_view fragment) const {
  std::lock_guard lock(state_->mutex);
  return std::count_if(state_->records.begin(), state_->records.end(),
                       [&](const Record& r) { return r.message.find(fragment) != std::string::npos; });
}

void Capture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

// The log's own literal notation, not JSON (json::quote_string): NUL is \0, the other control
// bytes and DEL are \u{..}.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7f) {
      append_control(out, c);
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::string optional_text(const std::optional<std::string>& value) {
  return value ? "Some(" + log::quoted(*value) + ")" : "None";
}

std::string url_without_query(std::string_view url) {
  const auto cut = url.find_first_of("?#");
  return std::string(cut == std::string_view::npos ? url : url.substr(0, cut));
}

}  // namespace quillo::log
