/*
 * Checks where the platform's folders lie, how they are created or refused, and how files are read
 * whole, read up to a bound and replaced. The fixture points the folder lookups at a root of its
 * own through set_folder_root_for_testing, a setting that outlasts the test object, so TearDown
 * has to clear it. The test without HOME uses no fixture and depends on that clearing.
 */
#include "platform/paths.hpp"

#include <cstdlib>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quillo/build_config.hpp"

namespace quillo::platform {
namespace {
namespace fs = std::filesystem;

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs and neighbouring tests apart; what an earlier
    // process with the same id left behind is removed first.
    root_ = fs::temp_directory_path() / ("quillo-paths-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    set_folder_root_for_testing(root_);
  }
  void TearDown() override {
    // The override goes before the folder does, so no lookup is left pointing at a deleted root.
    set_folder_root_for_testing({});
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(PathsTest, FoldersLieUnderTheRootAndAreCreated) {
  const auto data = app_data_dir();
  ASSERT_TRUE(data.has_value()) << data.error();
  EXPECT_EQ(*data, root_ / "data" / build::app_identifier);
  EXPECT_TRUE(fs::is_directory(*data));
  const auto logs = log_dir();
  ASSERT_TRUE(logs.has_value());
  EXPECT_EQ(*logs, *data / "logs");
  const auto temp = temp_dir();
  ASSERT_TRUE(temp.has_value()) << temp.error();
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link in its place would not pass with its
  // target's mode.
  ASSERT_EQ(::lstat(temp->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PathsTest, AppDataFailsWhenAFileStandsInItsPlace) {
  // The file takes the place of the parent folder, data, so the app's folder below it cannot be
  // created.
  std::ofstream(root_ / "data") << "not a folder";
  const auto data = app_data_dir();
  ASSERT_FALSE(data.has_value());
  EXPECT_TRUE(data.error().starts_with("Failed to create app data dir: ")) << data.error();
}

TEST_F(PathsTest, TempDirIsMadePrivateAndASymlinkIsRefused) {
  fs::create_directories(root_ / "tmp");
  // An existing folder open to all users must be tightened to 0700, not just accepted.
  fs::permissions(root_ / "tmp", fs::perms::all);
  ASSERT_TRUE(temp_dir().has_value());
  EXPECT_EQ(fs::status(root_ / "tmp").permissions() & fs::perms::all, fs::perms::owner_all);

  fs::remove_all(root_ / "tmp");
  fs::create_directories(root_ / "elsewhere");
  // The target is an ordinary folder the test has just made, so the refusal is for the link
  // itself.
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "tmp");
  EXPECT_FALSE(temp_dir().has_value());
}

TEST_F(PathsTest, TempDirRefusalSaysWhatStandsInItsPlace) {
  const fs::path tmp = root_ / "tmp";
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", tmp);
  EXPECT_EQ(temp_dir().error(),
            "Temporary dir " + tmp.string() + " is a symbolic link, not a private folder of this user");
  // Removing the link leaves its target, which the last check of this test confirms.
  fs::remove(tmp);
  std::ofstream(tmp) << "x";
  EXPECT_EQ(temp_dir().error(),
            "Temporary dir " + tmp.string() + " is a regular file, not a private folder of this user");
  EXPECT_TRUE(fs::is_directory(root_ / "elsewhere"));
}

// Only regular files are read: a FIFO (no writer) or a device would block or never end.
TEST_F(PathsTest, ReadFileTakesOnlyRegularFiles) {
  const fs::path fifo = root_ / "settings.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto from_fifo = read_file(fifo);
  ASSERT_FALSE(from_fifo.has_value());
  EXPECT_EQ(from_fifo.error(), "cannot read " + fifo.string() + ": not a regular file");
  EXPECT_EQ(read_file("/dev/zero").error(), "cannot read /dev/zero: not a regular file");
  EXPECT_EQ(read_file(root_).error(), "cannot read " + root_.string() + ": it is a folder");
  EXPECT_TRUE(read_file(root_ / "missing").error().starts_with("cannot open "));
  // A symbolic link to a regular file is read through.
  std::ofstream(root_ / "real.json", std::ios::binary) << std::string("a\0b", 3);
  fs::create_symlink(root_ / "real.json", root_ / "link.json");
  // The NUL in the middle must survive the read, so the expected text is built with its length of
  // three bytes.
  EXPECT_EQ(read_file(root_ / "link.json").value(), std::string("a\0b", 3));
}

// A bounded read refuses a file past its bound before reading it, and one whose bytes run past it
// while it is read (a /proc file says it is empty and still has more), so neither fills memory.
TEST_F(PathsTest, ABoundedReadRefusesWhatRunsPastTheBound) {
  const fs::path file = root_ / "registry.json";
  std::ofstream(file, std::ios::binary) << std::string(100, 'x');
  // The bound is inclusive: 100 bytes pass a bound of 100 and fail one of 99.
  EXPECT_EQ(read_file(file, 100).value(), std::string(100, 'x'));
  EXPECT_EQ(read_file(file, 99).error(), "cannot read " + file.string() + ": larger than 99 bytes");
  // A reported size of 0 is within the bound of 16, so the refusal below has to come from the
  // bytes met during the read.
  ASSERT_EQ(fs::file_size("/proc/self/status"), 0u);
  EXPECT_EQ(read_file("/proc/self/status", 16).error(),
            "cannot read /proc/self/status: larger than 16 bytes");
  EXPECT_EQ(read_file(root_, 16).error(), "cannot read " + root_.string() + ": it is a folder");
}

TEST(AppDataWithoutHome, GivesTheExactError) {
  const char* saved_home = std::getenv("HOME");
  const char* saved_xdg = std::getenv("XDG_DATA_HOME");
  // The values are copied before the variables are unset, since that may invalidate getenv's
  // pointers. They are put back before the assertions, because a failed ASSERT leaves the test at
  // once and would carry the change into later tests.
  const std::string home = saved_home ? saved_home : "";
  const std::string xdg = saved_xdg ? saved_xdg : "";
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  const auto data = app_data_dir();
  if (saved_home) ::setenv("HOME", home.c_str(), 1);
  if (saved_xdg) ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error(), "Cannot find app data directory");
}

TEST_F(PathsTest, AtomicWriteReplacesWholeFilesAndFailsCleanly) {
  const auto file = root_ / "settings.json";
  ASSERT_TRUE(write_file_atomic(file, "first").has_value());
  ASSERT_TRUE(write_file_atomic(file, "second, longer").has_value());
  EXPECT_EQ(read_file(file).value(), "second, longer");

  // A folder where the file should be: the write fails and leaves no temporary file behind.
  fs::create_directories(root_ / "blocked.json");
  const auto blocked = write_file_atomic(root_ / "blocked.json", "x");
  EXPECT_FALSE(blocked.has_value());
  EXPECT_FALSE(read_file(root_ / "blocked.json").has_value());
  // A path under a regular file cannot be written either.
  EXPECT_FALSE(write_file_atomic(file / "child", "x").has_value());
  // Counting the root's entries after the failed writes shows a temporary file left beside its
  // target as a third entry.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_)) ++entries;
  EXPECT_EQ(entries, 2u);  // settings.json and blocked.json only
}

}  // namespace
}  // namespace quillo::platform
