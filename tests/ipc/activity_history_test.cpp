/*
 * Exercises two things kept in the app's data folder: a per-account JSON array of activity
 * entries, and an excerpt of the log for diagnostics. The history tests go from an e-mail address
 * to a file name, then through save and load, and on to damaged, oversized or blocked files. The
 * diagnostics tests write a log and compare the excerpt with hand-built text or with
 * whole_file_answer, a plain second implementation that the block-wise reader must agree with. The
 * fixture builds its paths from root_, so a test can plant or inspect files without going through
 * the code under test.
 */
#include "ipc/activity_history.hpp"

#include <algorithm>
#include <fstream>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "platform/temp_folder.hpp"

namespace quillo::ipc {
namespace {

namespace fs = std::filesystem;
using json::OrderedJson;
using Void = std::expected<void, std::string>;
using Text = std::expected<std::string, std::string>;

// Text that does not parse makes value() throw, so a typing mistake in a test's JSON fails that
// test instead of passing on an empty value.
OrderedJson parse(std::string_view text) { return json::parse_strict_ordered(text).value(); }
// Binary mode keeps carriage returns as they are. A file that cannot be opened reads as an empty
// string, so comparing with non-empty text also proves that the file exists.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ActivityHistoryTest : public test::TempFolderTest {
 protected:
  fs::path history_dir() const { return root_ / "data" / build::app_identifier / "history"; }
  fs::path log_file() const { return root_ / "data" / build::app_identifier / "logs" / "Quillo Voice.log"; }
  // Replaces the whole log on each call, since opening an ofstream this way truncates. The stream
  // is a temporary that closes at the end of its statement, so the text is on file before the
  // caller reads it back.
  void write_log(std::string_view text) const {
    fs::create_directories(log_file().parent_path());
    std::ofstream(log_file(), std::ios::binary) << text;
  }
};

TEST_F(ActivityHistoryTest, AccountKeyKeepsOneCharacterPerCodePoint) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "anonymous"},
      {"", "anonymous"},
      {"name+tag@example.com", "name_tag_example.com"},
      {"\xC3\xA9+t@x.io", "__t_x.io"},         // é is two bytes, one "_"
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", "__"},  // a 3-byte and a 4-byte character
      {"A-b_9 z", "A-b_9_z"},
      {"../x", ".._x"},
  };
  for (const auto& [email, key] : cases)
    EXPECT_EQ(activity_history_key(email), key) << email.value_or("<none>");
}

TEST_F(ActivityHistoryTest, NewAccountLoadsEmptyAndMakesTheFolder) {
  EXPECT_EQ(load_activity_history("new@x.io"), OrderedJson::array());
  EXPECT_TRUE(fs::is_directory(history_dir()));
  // Loading creates the folder but not the account's file, which first appears with a save.
  EXPECT_FALSE(fs::exists(history_dir() / "new_x.io.json"));
}

TEST_F(ActivityHistoryTest, RoundTripKeepsMembersAndSeparatesAccounts) {
  const auto entries = parse(R"([{"z":1,"a":"two","m":[null,true]},"x",3.5])");
  ASSERT_TRUE(save_activity_history("A@x.io", entries).has_value());
  // The stored bytes are the compact dump itself, with no final line feed, so a change of layout
  // shows here even if it still parses to the same value.
  EXPECT_EQ(slurp(history_dir() / "A_x.io.json"), R"([{"z":1,"a":"two","m":[null,true]},"x",3.5])");
  const auto loaded = load_activity_history("A@x.io");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(json::dump_compact(*loaded), json::dump_compact(entries));  // member order kept
  EXPECT_EQ(load_activity_history("a@x.io"), OrderedJson::array());     // another file

  // No address and an empty address share the key "anonymous", so what is saved under one is
  // loaded under the other.
  ASSERT_TRUE(save_activity_history(std::nullopt, parse("[1]")).has_value());
  EXPECT_EQ(load_activity_history(""), parse("[1]"));
  EXPECT_TRUE(fs::exists(history_dir() / "anonymous.json"));
}

TEST_F(ActivityHistoryTest, PayloadThatIsNoArrayIsRefusedBeforeAnyFolder) {
  // The third payload is a JSON string whose text happens to be "[]". It is refused like the
  // others, because the parsed type decides and not the text.
  for (const char* payload : {"{}", "null", R"("[]")", "7"}) {
    EXPECT_EQ(save_activity_history("a@x.io", parse(payload)),
              Void(std::unexpected("History payload must be an array")))
        << payload;
  }
  EXPECT_FALSE(fs::exists(history_dir()));
}

TEST_F(ActivityHistoryTest, StoredFileThatIsNoArrayOrNoJson) {
  fs::create_directories(history_dir());
  std::ofstream(history_dir() / "anonymous.json") << R"({"a":1})";
  // Valid JSON of the wrong type counts as an empty history, whereas text that does not parse, as
  // in the next step, is an error the caller sees.
  EXPECT_EQ(load_activity_history(std::nullopt), OrderedJson::array());
  std::ofstream(history_dir() / "anonymous.json") << "[1,";
  const auto broken = load_activity_history(std::nullopt);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("Failed to parse history: ")) << broken.error();

  // Nested 100,000 deep it is refused like any damaged file, and kept aside before the page
  // saves over it.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  std::ofstream(history_dir() / "anonymous.json", std::ios::trunc) << deep;
  const auto refused = load_activity_history(std::nullopt);
  ASSERT_FALSE(refused.has_value());
  // Column 257 is the 257th opening bracket, the first one past the limit of 256 levels. The
  // parser therefore gives up there, long before the 100,000th.
  EXPECT_EQ(refused.error(), "Failed to parse history: nesting deeper than 256 levels at line 1, column 257");
  std::ifstream kept(history_dir() / "anonymous.json.bad");
  // The copy holds the text of the latest damaged file, not the "[1," that the load before this
  // one had refused.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), deep);
}

// A file far larger than fifty entries is never read whole: it is moved aside unread.
TEST_F(ActivityHistoryTest, AnOversizedFileIsMovedAsideUnread) {
  fs::create_directories(history_dir());
  const fs::path file = history_dir() / "anonymous.json";
  std::ofstream(file) << "[";
  // Grows the file to 16,777,217 bytes, one more than the limit, without the test having to write
  // them. The size alone must cause the refusal.
  fs::resize_file(file, 16 * 1024 * 1024 + 1);
  log::Capture capture;
  const auto refused = load_activity_history(std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Failed to read history: larger than 16777216 bytes");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(fs::file_size(history_dir() / "anonymous.json.bad"), 16u * 1024 * 1024 + 1);
  EXPECT_TRUE(capture.contains(log::Level::warn,
                               "History file cannot be read (larger than 16777216 bytes); "
                               "moved it aside as " +
                                   (history_dir() / "anonymous.json.bad").string()));
  // With the large file moved away, the next load finds none and starts an empty history, so the
  // account is not stuck on the same error.
  EXPECT_EQ(load_activity_history(std::nullopt), OrderedJson::array());
}

TEST_F(ActivityHistoryTest, FolderFailuresAreReported) {
  // Creates the parent only, which leaves the name "history" free for the regular file written
  // next. Creating a folder of that name then has to fail, for a load as for a save.
  fs::create_directories(history_dir().parent_path());
  std::ofstream(history_dir()) << "a file where the folder belongs";
  const auto load = load_activity_history(std::nullopt);
  ASSERT_FALSE(load.has_value());
  EXPECT_TRUE(load.error().starts_with("Failed to create history dir: ")) << load.error();
  const auto save = save_activity_history(std::nullopt, parse("[]"));
  ASSERT_FALSE(save.has_value());
  EXPECT_TRUE(save.error().starts_with("Failed to create history dir: ")) << save.error();
}

TEST_F(ActivityHistoryTest, FailedSaveLeavesWhatWasThereWhole) {
  // A folder in the file's place makes the replace fail; what it holds stays, no temporary is left.
  fs::create_directories(history_dir() / "anonymous.json");
  std::ofstream(history_dir() / "anonymous.json" / "keep") << "kept";
  const auto save = save_activity_history(std::nullopt, parse("[1,2]"));
  ASSERT_FALSE(save.has_value());
  EXPECT_TRUE(save.error().starts_with("Failed to save history: ")) << save.error();
  EXPECT_EQ(slurp(history_dir() / "anonymous.json" / "keep"), "kept");
  // Counts the entries of the history folder. The one expected is the folder "anonymous.json"
  // itself, so a temporary file left by the failed replace would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(history_dir()), fs::directory_iterator()), 1);
}

TEST_F(ActivityHistoryTest, DiagnosticsWithoutALog) {
  // A missing log is an error, while a log without a matching line is a success with empty text.
  // Callers can tell the two apart.
  EXPECT_EQ(get_recent_magic_edit_diagnostics(), Text(std::unexpected("Vaver Avor log not found")));
  write_log("unrelated\nvaver avor lower case\n");
  EXPECT_EQ(get_recent_magic_edit_diagnostics(), "");
}

TEST_F(ActivityHistoryTest, DiagnosticsKeepTheLastFortyMatchingLines) {
  std::string log;
  // Gives 200 lines, of which 100 match. The last 40 matches are numbers 60 to 99, at 27 bytes
  // each; joined by 39 line feeds they come to 1,119 bytes, so the 4,000-byte limit plays no part
  // here.
  for (int i = 0; i < 100; ++i) log += fmt::format("other {}\r\n[INFO] Command mode line {}\r\n", i, i);
  write_log(log);
  std::string expected;
  for (int i = 60; i < 100; ++i)
    expected += fmt::format("{}[INFO] Command mode line {}", i > 60 ? "\n" : "", i);
  EXPECT_EQ(get_recent_magic_edit_diagnostics(), expected);
}

TEST_F(ActivityHistoryTest, DiagnosticsMarkersAreCaseSensitiveSubstrings) {
  write_log(
      "a Command STT b\n"
      "vaver avor\n"
      "x command-error y\n"
      "command mode\n"
      "the Vaver Avor ran\n"
      "Command mode last\r");  // no final line feed: the carriage return stays
  // Case counts for each marker: "command-error" matches in lower case, "command mode" and "vaver
  // avor" do not. A marker may stand anywhere in the line.
  EXPECT_EQ(get_recent_magic_edit_diagnostics(),
            "a Command STT b\nx command-error y\nthe Vaver Avor ran\nCommand mode last\r");
}

TEST_F(ActivityHistoryTest, DiagnosticsCutToTheLastBytesOnACharacterBoundary) {
  std::string log;
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // Each line is 11 + 300 bytes, so the 30 joined lines hold 9,359 bytes and the cut falls at
  // offset 5,359. That is 55 bytes into a line, on the third byte of a euro sign. Moving on one
  // byte leaves 3,999.
  for (int i = 0; i < 30; ++i) {
    log += "Vaver Avor ";
    for (int j = 0; j < 100; ++j) log += euro;
    log += "\n";
  }
  write_log(log);
  const auto text = get_recent_magic_edit_diagnostics();
  ASSERT_TRUE(text.has_value());
  EXPECT_LE(text->size(), 4000u);
  // A UTF-8 character has at most three continuation bytes, so stepping past them can cost no more
  // than three of the 4,000.
  EXPECT_GE(text->size(), 3997u);
  EXPECT_NE(static_cast<unsigned char>(text->front()) & 0xC0, 0x80);  // starts on a character
  // All 30 lines match and are fewer than 40, so the excerpt has to be an unbroken tail of the
  // log, without its final line feed.
  EXPECT_TRUE(log.ends_with(*text + "\n"));
}

// The answer of reading the whole log at once, as the command first did: the lines split at line
// feeds (a carriage return before one removed, no line after the final one), the last 40 that hold
// a marker, joined and cut to their last 4,000 bytes on a character boundary.
std::string whole_file_answer(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final line feed leaves the rest empty and ends the loop, so "a\n" is one line, while "\n\n"
  // is two empty ones.
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Takes off a single carriage return, and only where a line feed followed. "x\r\r\n" keeps
    // one, and a last line without a line feed keeps its own.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  std::vector<std::string_view> kept;
  for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < 40; ++it) {
    // The marker rule is the program's own function, so this reference checks how the log is read
    // and cut. The rule itself is pinned by the marker test above.
    if (keep_command_log_line(*it)) kept.push_back(*it);
  }
  // The lines were gathered from the end of the log, so they are put back in file order before
  // joining.
  std::reverse(kept.begin(), kept.end());
  std::string joined = fmt::format("{}", fmt::join(kept, "\n"));
  if (joined.size() > 4000) {
    std::size_t cut = joined.size() - 4000;
    while (cut < joined.size() && (static_cast<unsigned char>(joined[cut]) & 0xC0) == 0x80) ++cut;
    joined.erase(0, cut);
  }
  return joined;
}

// Read from the end in blocks, the log gives the answer of the whole-file read: for every log of
// the table and of a seeded generator, at block sizes that split lines, markers, carriage returns
// and characters at every place.
TEST_F(ActivityHistoryTest, DiagnosticsReadFromTheEndAnswerAsTheWholeFileRead) {
  const std::string euro = "\xE2\x82\xAC";
  // Rows 7, 8, 11, 12 and 13 get their text below by index. A row inserted ahead of them shifts
  // those indexes, so new rows belong at the end.
  std::vector<std::pair<std::string, std::string>> logs = {
      {"empty", ""},
      {"one line feed", "\n"},
      {"only line feeds", "\n\n\n"},
      {"no final line feed", "Vaver Avor a\nother\nCommand mode b"},
      {"no final line feed after a carriage return", "Vaver Avor a\r\nCommand mode b\r"},
      {"carriage returns", "Command mode\r\r\nx\rCommand STT\r\n\rVaver Avor\n"},
      {"no line matches", "unrelated\nvaver avor\ncommand mode\n"},
      {"fewer than 40 matches among other lines", ""},
      {"more than 40 matches", ""},
      {"a long matching line, marker far from its end",
       "Vaver Avor " + std::string(20'000, 'x') + "\nlast\n"},
      {"a long line without marker before short matches", std::string(30'000, 'y') + "\nCommand STT z\n"},
      {"kept lines past 4,000 bytes before 40", ""},
      {"a cut inside characters", ""},
      {"a continuation byte at the cut", ""},
  };
  for (int i = 0; i < 25; ++i) logs[7].second += fmt::format("noise {}\ncommand-error {}\n\n", i, i);
  for (int i = 0; i < 100; ++i) logs[8].second += fmt::format("Vaver Avor {}\r\nnot {}\n", i, i);
  // One line short of 40, yet about 6,500 bytes, so the byte limit takes effect before the line
  // limit can.
  for (int i = 0; i < 39; ++i)
    logs[11].second += fmt::format("Command mode {} {}\n", i, std::string(150, 'k'));
  for (int i = 0; i < 30; ++i)
    logs[12].second += "Vaver Avor " + [&] {
      std::string s;
      for (int j = 0; j < 100 + i; ++j) s += euro;
      return s;
    }() + "\n";
  // Joined, the two lines are 4,011 bytes and the cut falls on a continuation byte; the last line
  // alone is exactly 4,000 bytes.
  logs[13].second = "Vaver Avor\n\x80" + std::string(3989, 'c') + "Vaver Avor\n";
  // With no earlier line nothing is cut, and the stray \x80 at the front stays: 4,000 bytes. In
  // the row before, the cut lands on that same byte and steps past it, leaving 3,999. A reader
  // that stops as soon as it holds 4,000 bytes must still tell these two apart.
  logs.push_back({"exactly 4,000 bytes", "\x80" + std::string(3989, 'c') + "Vaver Avor\n"});

  // Seeded logs of fragments that make and break markers, lines and characters.
  const std::string fragments[] = {
      "Command", " mode", "Command mode", "Vaver ", "Avor",     "command-error", "Command STT",         "x",
      "\n",      "\r\n",  "\r",           euro,     "\xE2\x82", "\x80",          std::string(1500, 'f')};
  // The standard fixes the output of mt19937 for a given seed, and the remainders below avoid the
  // library's distributions, whose results may differ. A failing "generated n" is thus the same
  // log on every machine.
  std::mt19937 generator(73);
  for (int n = 0; n < 150; ++n) {
    std::string log;
    const int count = static_cast<int>(generator() % 400);
    for (int i = 0; i < count; ++i) log += fragments[generator() % std::size(fragments)];
    logs.push_back({fmt::format("generated {}", n), log});
  }

  for (const auto& [name, log] : logs) {
    SCOPED_TRACE(name);
    write_log(log);
    const std::string expected = whole_file_answer(log);
    // Size 1 puts a block edge between any two bytes. 12 and 13 are the lengths of "Command mode"
    // and "command-error", 4001 is one past the byte limit, and 65536 holds any of the
    // hand-written logs whole.
    for (const std::size_t block : {1, 2, 3, 5, 7, 12, 13, 64, 4001, 65536}) {
      SCOPED_TRACE(block);
      EXPECT_EQ(read_recent_command_log_lines(log_file(), block), Text(expected));
    }
    EXPECT_EQ(get_recent_magic_edit_diagnostics(), Text(expected));
  }
  // Guards against a hollow pass: if the marker rule matched nothing, both sides of the
  // comparisons above would be empty and agree.
  EXPECT_FALSE(whole_file_answer(logs[7].second).empty());
}

TEST_F(ActivityHistoryTest, DiagnosticsOfALogThatIsNoFileAreRefused) {
  // Makes a folder under the log's own name. The error must say so, and differ from the "not
  // found" of a missing log.
  fs::create_directories(log_file());
  const auto refused = get_recent_magic_edit_diagnostics();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Failed to read log: cannot read " + log_file().string() + ": it is a folder");
}

}  // namespace
}  // namespace quillo::ipc
