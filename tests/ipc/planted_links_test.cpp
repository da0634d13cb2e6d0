// Links planted where the program writes its files (another local user's or program's doing) are
// never followed: each write replaces the link or is refused, and the file it points at is left
// as it was.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/settings.hpp"
#include "hotkeys/config.hpp"
#include "ipc/activity_history.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "platform/temp_folder.hpp"
#include "quillo/build_config.hpp"

namespace quillo::ipc {
namespace {

namespace fs = std::filesystem;

class PlantedLinksTest : public test::TempFolderTest {
 protected:
  fs::path app_dir() const { return root_ / "data" / build::app_identifier; }
  fs::path victim_dir() const { return root_ / "elsewhere"; }
  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

TEST_F(PlantedLinksTest, FilesAsideAndTheLogNeverFollowALink) {
  struct Case {
    const char* name;
    fs::path link;     // under the data folder, planted pointing at the victim
    fs::path damaged;  // the file whose damage makes the program write at `link`
    std::function<void()> act;
    bool link_stays;  // refused (the link is left) rather than replaced
  };
  const Case cases[] = {
      {"hotkeys copy", "hotkeys.json.bad", "hotkeys.json", [] { (void)hotkeys::load_hotkey_config(); },
       false},
      {"history copy", "history/anonymous.json.bad", "history/anonymous.json",
       [] { (void)load_activity_history(std::nullopt); }, false},
      {"settings copy", "settings.json.bad", "settings.json", [] { (void)app::load_settings(); }, false},
      {"log file", "logs/Quillo Voice.log", "",
       [this] { EXPECT_TRUE(log::open_log_file(app_dir() / "logs").has_value()); }, true},
  };
  log::set_stdout_enabled(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path victim = victim_dir() / "victim";
    write(victim, "the victim's own text");
    fs::permissions(victim, fs::perms(0644));
    fs::create_directories((app_dir() / c.link).parent_path());
    fs::create_symlink(victim, app_dir() / c.link);
    if (!c.damaged.empty()) write(app_dir() / c.damaged, "{damaged");

    c.act();

    EXPECT_EQ(read(victim), "the victim's own text");
    EXPECT_EQ(mode_of(victim), 0644u);
    EXPECT_EQ(fs::is_symlink(app_dir() / c.link), c.link_stays);
    if (!c.link_stays) {
      EXPECT_EQ(read(app_dir() / c.link), "{damaged");
    }
    fs::remove(app_dir() / c.link);
  }
  log::close_log_file();
  log::set_stdout_enabled(true);
}

// A link planted as the log folder is refused, not made private: its target keeps its mode and
// gets no log file.
TEST_F(PlantedLinksTest, ALogFolderLinkIsRefused) {
  fs::create_directories(victim_dir());
  fs::permissions(victim_dir(), fs::perms(0755));
  fs::create_directories(app_dir());
  fs::create_symlink(victim_dir(), app_dir() / "logs");
  log::set_stdout_enabled(false);
  const auto refused = log::open_log_file(app_dir() / "logs");
  log::close_log_file();
  log::set_stdout_enabled(true);
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find("refusing the log folder"), std::string::npos) << *refused;
  EXPECT_EQ(mode_of(victim_dir()), 0755u);
  EXPECT_TRUE(fs::is_empty(victim_dir()));
}

// The data folder holds the history, the log and the sign-in: it is made the user's alone, and one
// an earlier run left open is narrowed.
TEST_F(PlantedLinksTest, TheDataFolderIsTheUsersAlone) {
  ASSERT_TRUE(platform::app_data_dir().has_value());
  EXPECT_EQ(mode_of(app_dir()), 0700u);
  fs::permissions(app_dir(), fs::perms(0755));
  ASSERT_TRUE(platform::app_data_dir().has_value());
  EXPECT_EQ(mode_of(app_dir()), 0700u);
}

}  // namespace
}  // namespace quillo::ipc
