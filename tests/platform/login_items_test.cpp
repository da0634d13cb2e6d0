#include "platform/login_items.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/temp_folder.hpp"

namespace quillo::platform {
namespace {

class LoginItemsTest : public test::TempFolderTest {
 protected:
  std::filesystem::path entry() const { return root_ / "config" / "autostart" / "com.q.desktop"; }
  std::string read_entry() const {
    std::ifstream in(entry());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void put_entry(const std::string& text) const {
    std::filesystem::create_directories(entry().parent_path());
    std::ofstream(entry()) << text;
  }

  const LoginItem item{"com.q", "Quillo Voice", "/opt/Quillo 100%/quillovoice"};
};

TEST_F(LoginItemsTest, WritesTheEntrySwitchedOnAndOff) {
  EXPECT_EQ(login_item_state(item), LoginItemState::missing);
  ASSERT_TRUE(write_login_item(item, true).has_value());
  EXPECT_EQ(read_entry(),
            "[Desktop Entry]\nType=Application\nName=Quillo Voice\nExec=\"/opt/Quillo 100%%/quillovoice\"\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(std::filesystem::status(entry()).permissions(), std::filesystem::perms(0644));
  EXPECT_EQ(login_item_state(item), LoginItemState::enabled);

  ASSERT_TRUE(write_login_item(item, false).has_value());
  EXPECT_EQ(read_entry(),
            "[Desktop Entry]\nType=Application\nName=Quillo Voice\nExec=\"/opt/Quillo 100%%/quillovoice\"\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=false\nHidden=true\n");
  EXPECT_EQ(login_item_state(item), LoginItemState::disabled);
  ASSERT_TRUE(write_login_item(item, true).has_value());
  EXPECT_EQ(login_item_state(item), LoginItemState::enabled);
}

// Entries as the desktops' settings and hand edits leave them.
TEST_F(LoginItemsTest, ReadsTheStateOfEntriesOthersWrote) {
  const std::string head = "[Desktop Entry]\nType=Application\nName=Quillo Voice\n";
  const std::string exec = "Exec=\"/opt/Quillo 100%%/quillovoice\"\n";
  const std::pair<std::string, LoginItemState> cases[] = {
      {head + exec + "Hidden=true\n", LoginItemState::disabled},
      {head + exec + "Hidden = true\r\n", LoginItemState::disabled},
      {head + exec + "X-GNOME-Autostart-enabled=false\n", LoginItemState::disabled},
      {head + "Hidden=true\nExec=/somewhere/else\n", LoginItemState::disabled},
      {head + exec + "Hidden=false\nX-GNOME-Autostart-enabled=true\n", LoginItemState::enabled},
      {"# kept by hand\n\n" + head + exec, LoginItemState::enabled},
      {head + exec + "[Desktop Action quit]\nHidden=true\nExec=/bin/false\n", LoginItemState::enabled},
      {head + "Exec=/old/place/quillovoice\n", LoginItemState::stale},
      {head + "Exec=\"/opt/Quillo 100%/quillovoice\"\n", LoginItemState::stale},
      {head, LoginItemState::stale},
  };
  for (const auto& [text, state] : cases) {
    put_entry(text);
    EXPECT_EQ(login_item_state(item), state) << text;
  }
}

TEST_F(LoginItemsTest, AnEntryThatCannotBeReadOrWrittenIsAnError) {
  std::filesystem::create_directories(entry());  // a folder where the file belongs
  EXPECT_FALSE(login_item_state(item).has_value());
  const auto written = write_login_item(item, true);
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().find("com.q.desktop"), std::string::npos) << written.error();
}

}  // namespace
}  // namespace quillo::platform
