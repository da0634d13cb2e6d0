/*
 * Checks how the vocabulary gets into text files and back: the snapshot in the temporary folder,
 * the file chosen in a save or open dialog, and the command that shows the snapshot's folder. A
 * test queues the dialog's answer first, then calls the command from its own thread while the
 * shell's loop runs on another, and compares both the result and the bytes on disk. The snapshot
 * tests also start further app states over the same data folder, because the decision to overwrite
 * the file rests on a digest that outlives a run.
 */
#include "account/vocabulary_files.hpp"

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "account/account_fixture.hpp"
#include "platform/fake/fake_processes.hpp"
#include "platform/processes.hpp"
#include "platform/shell.hpp"

namespace quillo::account {
namespace {

namespace fs = std::filesystem;
using platform::FileDialogAnswer;

// A file that cannot be opened reads as empty text, so a test that expects "" has to check
// separately that the file exists.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces earlier content. The stream is a temporary that closes at the end of the statement, so
// the bytes are on disk when this returns.
void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The shell's event loop on a thread of its own, where the dialogs run, while the test thread
// calls commands as a page would.
class VocabularyFilesTest : public test::AccountTest {
 protected:
  // The base class goes first because the thread needs its shell_. The lambda takes a plain
  // pointer, so the shell has to outlive the thread.
  void SetUp() override {
    AccountTest::SetUp();
    main_thread_ = std::thread([shell = shell_.get()] { shell->run(); });
  }
  // exit() lets run() return, without which join() would wait forever. The join comes before the
  // base teardown, so the loop is over when the fixture's parts go away.
  void TearDown() override {
    shell_->exit(0);
    main_thread_.join();
    AccountTest::TearDown();
  }

  // The default payload is an empty object, for the commands that take no arguments.
  ipc::Result call(std::string command, const json::OrderedJson& payload = json::OrderedJson::object()) {
    return shell_->invoke(std::move(command), payload);
  }
  static json::OrderedJson words(std::vector<std::string> list) {
    json::OrderedJson payload = json::OrderedJson::object();
    payload["words"] = std::move(list);
    return payload;
  }
  // These three build the expected side as a full ipc::Result, so one EXPECT_EQ covers success or
  // failure as well as the content.
  static ipc::Result list(std::vector<std::string> values) { return json::OrderedJson(std::move(values)); }
  static ipc::Result text(std::string value) { return json::OrderedJson(std::move(value)); }
  static ipc::Result error(std::string value) { return std::unexpected(std::move(value)); }

  fs::path snapshot() const { return root_ / "tmp" / "quillo" / "dictionary.txt"; }

  // Imports the file holding `bytes` through the open dialog.
  ipc::Result import_bytes(std::string_view bytes) {
    const fs::path file = root_ / "home" / "words.txt";
    fs::create_directories(file.parent_path());
    write_bytes(file, bytes);
    // Queued before the command is called, so the answer is waiting when the dialog opens.
    shell_->queue_dialog_answer(FileDialogAnswer::local(file));
    return call("import_vocab_file");
  }

  std::thread main_thread_;
};

TEST_F(VocabularyFilesTest, SnapshotsWriteTheWordsOneALineIntoTheTemporaryFolder) {
  EXPECT_EQ(call("export_vocab_file", words({"a", " b "})), text(snapshot().string()));
  // Words are written without trimming, each followed by a line feed.
  EXPECT_EQ(read_bytes(snapshot()), "a\n b \n");
  EXPECT_EQ(call("export_vocab_file", words({})), text(snapshot().string()));
  // An empty list still gives one line feed here, whereas the if-missing command below creates a
  // file of zero bytes.
  EXPECT_EQ(read_bytes(snapshot()), "\n");
  fs::remove(snapshot());
  EXPECT_EQ(call("export_vocab_file_if_missing", words({})), text(snapshot().string()));
  EXPECT_TRUE(fs::exists(snapshot()));
  EXPECT_EQ(read_bytes(snapshot()), "");
  // Two steps up from dictionary.txt lead past quillo to tmp, which must be open to its owner only
  // (0700).
  EXPECT_EQ(fs::status(snapshot().parent_path().parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all);
}

TEST_F(VocabularyFilesTest, TheUsersEditOfTheSnapshotSurvivesTheIfMissingWrite) {
  ASSERT_EQ(call("export_vocab_file_if_missing", words({"one"})), text(snapshot().string()));
  // Untouched since this run wrote it: rewritten with the new list.
  ASSERT_EQ(call("export_vocab_file_if_missing", words({"one", "two"})), text(snapshot().string()));
  EXPECT_EQ(read_bytes(snapshot()), "one\ntwo\n");
  // The file no longer matches what the program last wrote, which is what marks it as the user's.
  write_bytes(snapshot(), "one\ntwo\nedited\n");
  EXPECT_EQ(call("export_vocab_file_if_missing", words({"three"})), text(snapshot().string()));
  EXPECT_EQ(read_bytes(snapshot()), "one\ntwo\nedited\n");
  // The plain export has no such regard and overwrites the edit.
  EXPECT_EQ(call("export_vocab_file", words({"three"})), text(snapshot().string()));
  EXPECT_EQ(read_bytes(snapshot()), "three\n");

  // After a restart the previous run's snapshot is still the program's own: rewritten. A file
  // the user edited before the restart stays, as does one whose digest could not be kept.
  {
    // Acts as a restart: a new state over the same data folder. The file it meets came from the
    // plain export, so that write is remembered as the program's own too. The function is called
    // directly because call() would go to the first shell.
    auto [state, shell] = launch(web_.base_url());
    EXPECT_EQ(export_vocab_file_if_missing(*state, {"four"}), snapshot().string());
    EXPECT_EQ(read_bytes(snapshot()), "four\n");
    write_bytes(snapshot(), "four\nedited\n");
  }
  {
    auto [state, shell] = launch(web_.base_url());
    EXPECT_EQ(export_vocab_file_if_missing(*state, {"five"}), snapshot().string());
    EXPECT_EQ(read_bytes(snapshot()), "four\nedited\n");
    // With the edited file gone, the next call writes a fresh snapshot and a digest to match.
    fs::remove(snapshot());
    EXPECT_EQ(export_vocab_file_if_missing(*state, {"five"}), snapshot().string());
    // Without the digest nothing proves that "five" is the program's own text, so the next run
    // must leave it.
    fs::remove(data_dir() / "dictionary_snapshot.sha256");
  }
  auto [state, shell] = launch(web_.base_url());
  EXPECT_EQ(export_vocab_file_if_missing(*state, {"six"}), snapshot().string());
  EXPECT_EQ(read_bytes(snapshot()), "five\n");
}

TEST_F(VocabularyFilesTest, SnapshotWriteFailuresNameTheStep) {
  fs::create_directories(snapshot());  // a folder where the file goes
  for (const char* command : {"export_vocab_file", "export_vocab_file_if_missing"}) {
    SCOPED_TRACE(command);
    auto answer = call(command, words({"a"}));
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with("Failed to write temp file: ")) << answer.error();
  }
  // Clears the folder from the first half and puts a plain file in its place, so the failure moves
  // from writing the file to creating the folder.
  fs::remove_all(root_ / "tmp" / "quillo");
  write_bytes(root_ / "tmp" / "quillo", "a file where the folder goes");
  auto answer = call("export_vocab_file", words({"a"}));
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("Failed to create temp dir: ")) << answer.error();
}

TEST_F(VocabularyFilesTest, ExportDialogWritesTheChosenFileInPlace) {
  const fs::path chosen = root_ / "home" / "mine.txt";
  fs::create_directories(chosen.parent_path());
  // Longer than the new content, so leftover bytes would show if the file were not truncated.
  write_bytes(chosen, "older and longer content\n");
  fs::permissions(chosen, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const fs::path link = root_ / "home" / "link.txt";
  fs::create_symlink(chosen, link);

  shell_->queue_dialog_answer(FileDialogAnswer::local(link));
  // The answer names the path that was chosen, the link, although the bytes land in its target.
  EXPECT_EQ(call("export_vocab_dialog", words({"a", " b "})), text(link.string()));
  EXPECT_EQ(read_bytes(chosen), "a\n b \n");
  // Replacing the file by a rename would have turned the link into a regular file and could have
  // lost the target's permissions.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::status(chosen).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  shell_->queue_dialog_answer(FileDialogAnswer::local(chosen));
  EXPECT_EQ(call("export_vocab_dialog", words({})), text(chosen.string()));
  EXPECT_EQ(read_bytes(chosen), "\n");

  const auto shown = shell_->dialogs();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].kind, platform::FileDialogKind::save);
  const platform::FileDialogOptions asked{"", platform::FileFilter{"Text files", {"txt"}}, "dictionary.txt",
                                          std::nullopt};
  EXPECT_EQ(shown[0].options, asked);
}

TEST_F(VocabularyFilesTest, APathThatIsNoUnicodeTextIsAnsweredWithReplacementCharacters) {
  // The byte E9 alone is not valid UTF-8, but Linux allows it in a file name.
  const fs::path chosen = root_ / "home" / "caf\xE9.txt";
  fs::create_directories(chosen.parent_path());
  shell_->queue_dialog_answer(FileDialogAnswer::local(chosen));
  EXPECT_EQ(call("export_vocab_dialog", words({"a"})), text((root_ / "home").string() + "/caf\uFFFD.txt"));
  // Only the answer's text is altered; the file itself is written under its original bytes.
  EXPECT_EQ(read_bytes(chosen), "a\n");
}

TEST_F(VocabularyFilesTest, DialogAnswersThatWriteOrReadNothing) {
  const fs::path folder = root_ / "home" / "folder.txt";
  fs::create_directories(folder);
  struct Case {
    const char* name;
    FileDialogAnswer answer;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"cancelled", FileDialogAnswer::cancelled(), "cancelled"},
      {"no local path", FileDialogAnswer::other("sftp://host/words.txt"), "Invalid file path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each dialog uses up one answer, so the same one is queued again for the import. The export
    // runs first, which makes shown[0] a save dialog and shown[1] an open one.
    shell_->queue_dialog_answer(c.answer);
    EXPECT_EQ(call("export_vocab_dialog", words({"a"})), error(c.error_prefix));
    shell_->queue_dialog_answer(c.answer);
    EXPECT_EQ(call("import_vocab_file"), error(c.error_prefix));
  }
  shell_->queue_dialog_answer(FileDialogAnswer::local(folder));
  auto written = call("export_vocab_dialog", words({"a"}));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Failed to write file: Is a directory");
  shell_->queue_dialog_answer(FileDialogAnswer::local(root_ / "home" / "missing.txt"));
  EXPECT_EQ(call("import_vocab_file"), error("Failed to read file: No such file or directory"));

  const auto shown = shell_->dialogs();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown[1].kind, platform::FileDialogKind::open);
  // Same as for saving, except that no file name is suggested.
  const platform::FileDialogOptions asked{"", platform::FileFilter{"Text files", {"txt"}}, std::nullopt,
                                          std::nullopt};
  EXPECT_EQ(shown[1].options, asked);
}

TEST_F(VocabularyFilesTest, ImportTable) {
  const std::string not_plain =
      "Couldn't read that file — make sure it's a plain text (.txt) file saved as UTF-8";
  std::string ten_thousand;
  // Each round adds one word and two blank lines, so the text has 30,000 lines but 10,000 words,
  // and only words may count towards the limit.
  for (int i = 0; i < 10'000; ++i) ten_thousand += "w" + std::to_string(i) + "\n\n \t\n";
  // 1,048,575 letters and the line feed make 1,048,576 bytes, the largest size accepted.
  const std::string one_mb_of_a = std::string(1'048'575, 'a') + "\n";
  struct Case {
    const char* name;
    std::string bytes;
    ipc::Result result;
  };
  // The oversized file consists of bytes that are not UTF-8, so getting the size error shows that
  // size is checked before the text. In the last case "one more" is a single line and so a single
  // word, number 10,001.
  const Case cases[] = {
      {"line feeds", "alpha\nbeta\n", list({"alpha", "beta"})},
      {"CR LF alike", "alpha\r\nbeta\r\n", list({"alpha", "beta"})},
      {"blank lines of spaces, tabs, U+00A0, U+3000 skipped", "a\n   \n\t\t\n\xC2\xA0\n\xE3\x80\x80\r\n\n\rb",
       list({"a", "b"})},
      {"trimmed at both ends, inner spacing kept", "  two  words \t\n\xE3\x80\x80x\xC2\xA0\n",
       list({"two  words", "x"})},
      {"duplicates kept, last line without LF counts", "dup\ndup\nlast", list({"dup", "dup", "last"})},
      {"empty file", "", json::OrderedJson::array()},
      {"exactly 1,048,576 bytes", one_mb_of_a, list({std::string(1'048'575, 'a')})},
      {"1,048,577 bytes fail before being read", std::string(1'048'577, '\xE9'),
       error("File is too large (max 1 MB). Try a smaller file.")},
      {"a single-byte code page", "caf\xE9\n", error(not_plain)},
      {"10001 words", ten_thousand + "one more",
       error("That file has 10001 words — the maximum is 10,000 per import. Please split it into smaller "
             "files.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(import_bytes(c.bytes), c.result);
  }
  // Exactly 10,000 words is still allowed.
  auto accepted = import_bytes(ten_thousand);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ(accepted->size(), 10'000u);
}

TEST_F(VocabularyFilesTest, ImportReadsOnlyARegularFile) {
  const fs::path fifo = root_ / "home" / "fifo.txt";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string not_plain =
      "Couldn't read that file — make sure it's a plain text (.txt) file saved as UTF-8";
  // Opening a FIFO that has no writer would normally block, and /dev/zero never ends, so the kind
  // of file has to be checked before any reading. The last path is a folder.
  for (const fs::path& path : {fifo, fs::path("/dev/zero"), fifo.parent_path()}) {
    SCOPED_TRACE(path.string());
    shell_->queue_dialog_answer(FileDialogAnswer::local(path));
    EXPECT_EQ(call("import_vocab_file"), error(not_plain));
  }
}

TEST_F(VocabularyFilesTest, RevealStartsTheFileManagerOnTheSnapshotFolder) {
  // The fake records what would be started, so no real file manager opens.
  auto runner = std::make_shared<platform::fake::FakeProcesses>();
  platform::set_processes(runner);
  // The command does not create the folder itself; it refuses and starts nothing.
  EXPECT_EQ(call("reveal_dictionary_folder"), error("Dictionary folder does not exist yet"));
  EXPECT_TRUE(runner->started().empty());

  ASSERT_TRUE(call("export_vocab_file_if_missing", words({"a"})).has_value());
  EXPECT_EQ(call("reveal_dictionary_folder"), ipc::Result(json::OrderedJson(nullptr)));
  ASSERT_EQ(runner->started().size(), 1u);
  const auto started = runner->started()[0];
  EXPECT_TRUE(started.detached);
  EXPECT_EQ(started.request.program, "xdg-open");
  // The argument is the folder, not the snapshot inside it.
  EXPECT_EQ(started.request.args, (std::vector<std::string>{(root_ / "tmp" / "quillo").string()}));

  runner->fail_to_start("No such file or directory");
  EXPECT_EQ(call("reveal_dictionary_folder"), error("Failed to open Explorer: No such file or directory"));
  // The runner is set through a free function and not held by the fixture, so the test clears it
  // itself.
  platform::set_processes(nullptr);
}

}  // namespace
}  // namespace quillo::account
