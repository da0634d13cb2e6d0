#include "log/log.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

namespace quillo::log {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Log, CaptureSeesLevelTargetAndExactTextButNotDebug) {
  Capture capture;
  info(target::stt, "Token prefetched ({})", "startup");
  warn(target::lib, "x={:.1f}", 1.25);
  debug(target::lib, "hidden");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::info);
  EXPECT_EQ(records[0].target, "quillovoice_lib::stt");
  EXPECT_EQ(records[0].message, "Token prefetched (startup)");
  EXPECT_TRUE(capture.contains(Level::warn, "x=1.2"));
  EXPECT_EQ(capture.count("hidden"), 0u);
}

TEST(Log, RecordsBeforeTheFileOpensAreWrittenWhenItDoes) {
  set_stdout_enabled(false);
  const auto folder =
      std::filesystem::temp_directory_path() / ("quillo-log-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  info(target::lib, "held before the file");
  ASSERT_FALSE(open_log_file(folder).has_value());
  info(target::lib, "written after the file");
  close_log_file();
  const auto text = read_file(folder / "Quillo Voice.log");
  const auto held = text.find("held before the file");
  const auto after = text.find("written after the file");
  ASSERT_NE(held, std::string::npos);
  ASSERT_NE(after, std::string::npos);
  EXPECT_LT(held, after);
  EXPECT_NE(text.find("[quillovoice_lib]"), std::string::npos);
  std::filesystem::remove_all(folder);
  set_stdout_enabled(true);
}

// The log holds dictated text: only its user may read it, also when an earlier run left it open.
TEST(Log, TheFileIsTheUsersAlone) {
  set_stdout_enabled(false);
  namespace fs = std::filesystem;
  const auto folder = fs::temp_directory_path() / ("quillo-log-mode-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  const auto mode = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
  for (bool earlier_run : {false, true}) {
    if (earlier_run) {
      fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
      fs::permissions(folder / "Quillo Voice.log", fs::perms::owner_read | fs::perms::owner_write |
                                                       fs::perms::group_read | fs::perms::others_read);
    }
    ASSERT_FALSE(open_log_file(folder).has_value());
    info(target::lib, "a line");
    close_log_file();
    EXPECT_EQ(mode(folder), fs::perms::owner_all) << earlier_run;
    EXPECT_EQ(mode(folder / "Quillo Voice.log"), fs::perms::owner_read | fs::perms::owner_write)
        << earlier_run;
  }
  fs::remove_all(folder);
  set_stdout_enabled(true);
}

TEST(Log, OpenFailsWhenAFileStandsWhereTheFolderShouldBe) {
  const auto blocker =
      std::filesystem::temp_directory_path() / ("quillo-log-blocker-" + std::to_string(::getpid()));
  std::ofstream(blocker) << "x";
  EXPECT_TRUE(open_log_file(blocker / "logs").has_value());
  std::filesystem::remove(blocker);
}

TEST(Log, ValueFormatting) {
  struct Case {
    std::optional<std::string> value;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt, "None"},
      {std::string("assemblyai"), "Some(\"assemblyai\")"},
      {std::string("a\"b\\c\n"), "Some(\"a\\\"b\\\\c\\n\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(optional_text(c.value), c.expected);
  EXPECT_EQ(url_without_query("wss://h.example/v3/ws?token=secret&x=1"), "wss://h.example/v3/ws");
  EXPECT_EQ(url_without_query("https://a/b#frag"), "https://a/b");
  EXPECT_EQ(url_without_query("https://a/b"), "https://a/b");
}

// A value from outside cannot end the record's line or start a forged one: every control
// character of it is escaped once, and a text already quoted is not escaped again.
TEST(Log, ValuesCannotForgeLines) {
  struct Case {
    const char* name;
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {"line feed and carriage return", "en\r\n[2026-01-01][00:00:00.000][quillovoice_lib][info] forged",
       "en\\r\\n[2026-01-01][00:00:00.000][quillovoice_lib][info] forged"},
      {"tab, NUL, escape and DEL", std::string("a\tb\0c\x1b[2Jd\x7f", 11), "a\\tb\\0c\\u{1b}[2Jd\\u{7f}"},
      {"C1 next line and CSI", "a\u0085b\u009bc", "a\\u{85}b\\u{9b}c"},
      {"a lone byte of no character",
       "a\x9b"
       "b",
       "a\\x{9b}b"},
      {"text around them kept", "caf\u00e9 \u2014 \u65e5\u672c", "caf\u00e9 \u2014 \u65e5\u672c"},
      {"quoted once, not twice", quoted("a\nb"), "\"a\\nb\""},
  };
  Capture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    info(target::lib, "set_language: {}", c.value);
    warn(target::lib, "{:>3}|{}", c.value, std::string_view(c.value));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "set_language: " + c.shown);
    EXPECT_EQ(records[1].message, c.shown + "|" + c.shown);
  }
  capture.clear();
  info(target::lib, "{} {} {}", 'x', '\n', 42);
  EXPECT_EQ(capture.records().at(0).message, "x \\n 42");
}

// A 60 KB value is not copied whole into the log: the record is cut at 16 KiB, never inside a
// character, and says how long it was.
TEST(Log, LongRecordsAreCutAtACharacterBoundary) {
  Capture capture;
  const std::string prefix = "set_language: ";
  std::string language(16 * 1024 - prefix.size() - 1, 'x');
  language += "\u00e9\u00e9";  // the cut falls inside the first \u00e9
  language += std::string(60'000, 'y');
  info(target::lib, "set_language: {} (end)", language);
  const std::size_t total = prefix.size() + language.size() + 6;
  EXPECT_EQ(capture.records().at(0).message, prefix + std::string(16 * 1024 - prefix.size() - 1, 'x') +
                                                 "\u2026 (" + std::to_string(total) + " bytes in all)");
}

TEST(Log, ConcurrentWritersLoseNothing) {
  set_stdout_enabled(false);
  Capture capture;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 250; ++i) info(target::audio, "worker {} record {}", t, i);
    });
  }
  threads.clear();
  EXPECT_EQ(capture.count_containing("worker "), 1000u);
  set_stdout_enabled(true);
}

// Past its bound the log moves to "Quillo Voice.log.1" (replacing the one before, and a link
// planted there, without following it) and a new file begins; no record is split or lost, and a
// file an earlier run left over the bound is rotated at its first record.
TEST(Log, TheFileIsRotatedAtItsBoundKeepingOnePreviousFile) {
  set_stdout_enabled(false);
  namespace fs = std::filesystem;
  const auto folder = fs::temp_directory_path() / ("quillo-log-rotate-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path current = folder / log_file_name;
  const fs::path previous = folder / previous_log_file_name;
  const fs::path outside = folder / "outside.txt";
  std::ofstream(outside) << "not the log";
  fs::create_symlink(outside, previous);
  const auto lines_of = [&](const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  const auto number_of = [](const std::string& line) {
    const auto at = line.find("record ");
    return at == std::string::npos ? -1 : std::stoi(line.substr(at + 7));
  };

  ASSERT_FALSE(open_log_file(folder).has_value());
  const std::string filler(10'000, 'x');
  int written = 0;
  while (written < 5'000 && !fs::is_regular_file(fs::symlink_status(previous))) {
    info(target::lib, "record {} {}", written++, filler);
  }
  EXPECT_EQ(read_file(outside), "not the log");
  EXPECT_FALSE(fs::is_symlink(previous));
  const auto first_previous = lines_of(previous);
  ASSERT_FALSE(first_previous.empty());
  EXPECT_LE(fs::file_size(previous), max_log_file_bytes);
  EXPECT_GT(fs::file_size(previous), max_log_file_bytes - 20'000);
  EXPECT_EQ(number_of(first_previous.front()), 0);
  EXPECT_EQ(number_of(lines_of(current).front()), number_of(first_previous.back()) + 1);

  // The second rotation replaces the previous file with the one that was current.
  const int rotated_at = written;
  for (std::uintmax_t size = 0; written < 5'000 && fs::file_size(current) >= size;) {
    size = fs::file_size(current);
    info(target::lib, "record {} {}", written++, filler);
  }
  const auto second_previous = lines_of(previous);
  const auto last = lines_of(current);
  EXPECT_EQ(number_of(second_previous.front()), number_of(first_previous.back()) + 1);
  EXPECT_EQ(number_of(last.front()), number_of(second_previous.back()) + 1);
  EXPECT_EQ(number_of(last.back()), written - 1);
  EXPECT_GT(written, rotated_at);
  for (const auto& line : last) EXPECT_NE(line.find(filler), std::string::npos);
  EXPECT_EQ(fs::status(current).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  close_log_file();

  // An earlier run's file over the bound: the first record goes to a new file.
  fs::remove(previous);
  std::ofstream(current, std::ios::app) << std::string(max_log_file_bytes, 'y') << "\n";
  ASSERT_FALSE(open_log_file(folder).has_value());
  info(target::lib, "after the restart");
  close_log_file();
  EXPECT_TRUE(read_file(previous).ends_with(std::string(100, 'y') + "\n"));
  EXPECT_NE(read_file(current).find("after the restart"), std::string::npos);
  EXPECT_EQ(lines_of(current).size(), 1u);
  fs::remove_all(folder);
  set_stdout_enabled(true);
}

}  // namespace
}  // namespace quillo::log
