/*
 * Checks the autostart entry from both sides: the exact text and permissions write_login_item
 * produces, and the state login_item_state reads back. The fixture's helpers read and plant raw
 * text at the same path, so the reader also meets entries the writer would not produce. The states
 * told apart are missing, enabled, disabled and stale, with an unreadable entry reported as an
 * error.
 */
#include "platform/login_items.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string_view>

#include "platform/temp_folder.hpp"

namespace quillo::platform {
namespace {

class LoginItemsTest : public test::TempFolderTest {
 protected:
  std::filesystem::path entry() const { return root_ / "config" / "autostart" / "com.q.desktop"; }
  std::string read_entry() const {
    // A missing file reads as an empty string, since a stream that failed to open yields no
    // characters.
    std::ifstream in(entry());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void put_entry(const std::string& text) const {
    std::filesystem::create_directories(entry().parent_path());
    std::ofstream(entry()) << text;
  }

  // The path is awkward on purpose: its space calls for quotes in Exec, and its percent sign must
  // be doubled there, since a single one starts a field code. So 100% is written as 100%%.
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
  // Switching off keeps the file and marks it, which is what tells disabled from missing.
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
  // A switch-off outranks a wrong program path: Hidden=true with a foreign Exec is disabled, not
  // stale. Spaces around the equals sign and a carriage return at the line's end are tolerated,
  // and keys in a later group such as Desktop Action are ignored. Without a switch-off, an Exec
  // that is absent, names another path or leaves the percent sign single is stale.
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

// Program paths with line breaks, tabs, carriage returns, backslashes, quotes and white space
// other than spaces at their end: the entry holds one Exec line, and reads back as written,
// switched on and off.
TEST_F(LoginItemsTest, AnyUtf8PathReadsBackAsWritten) {
  // Written raw, the fourth path would put a line starting with Hidden=true into the entry.
  for (const std::string_view path :
       {"/opt/a\nb/q", "/opt/a\tb", "/opt/q\r", "/opt/a\r\nHidden=true\r", "/opt/a\\b\"c$",
        "/opt/Quillo\u00a0", "/opt/Quillo\u3000", "/opt/ends in space ", "/opt/\xc2\x85"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(path)));
    const LoginItem odd{"com.q", "Quillo Voice", std::string(path)};
    ASSERT_TRUE(write_login_item(odd, true).has_value());
    const std::string text = read_entry();
    // Six line breaks are the group header plus the Type, Name, Exec, Terminal and
    // X-GNOME-Autostart-enabled lines; a seventh would come from the path.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    EXPECT_EQ(login_item_state(odd), LoginItemState::enabled);
    // Both items share the id and so the file. Reading it for the other path gives stale, so the
    // enabled state above rests on the path.
    EXPECT_EQ(login_item_state(item), LoginItemState::stale);
    ASSERT_TRUE(write_login_item(odd, false).has_value());
    EXPECT_EQ(login_item_state(odd), LoginItemState::disabled);
  }
}

// A path that is not UTF-8 cannot be named by a desktop entry: writing it is refused and leaves
// the entry there as it was, which is never this program's own.
TEST_F(LoginItemsTest, APathThatIsNotUtf8IsRefused) {
  // The byte 0xff cannot occur in UTF-8, so the error text shows U+FFFD in its place.
  const LoginItem odd{"com.q", "Quillo Voice", "/opt/Quillo\xff/q\r"};
  const auto written = write_login_item(odd, true);
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().find("/opt/Quillo\uFFFD/q\r is not UTF-8 text"), std::string::npos)
      << written.error();
  EXPECT_EQ(login_item_state(odd), LoginItemState::missing);
  ASSERT_TRUE(write_login_item(item, true).has_value());
  const std::string before = read_entry();
  EXPECT_FALSE(write_login_item(odd, false).has_value());
  EXPECT_EQ(read_entry(), before);
  EXPECT_EQ(login_item_state(odd), LoginItemState::stale);
  put_entry("[Desktop Entry]\nExec=/opt/Quillo\xff/q\r\n");
  EXPECT_EQ(login_item_state(odd), LoginItemState::stale);
}

TEST_F(LoginItemsTest, AnEntryThatCannotBeReadOrWrittenIsAnError) {
  std::filesystem::create_directories(entry());  // a folder where the file belongs
  // Something stands there but cannot be read, so the answer is an error and not the missing
  // state.
  EXPECT_FALSE(login_item_state(item).has_value());
  const auto written = write_login_item(item, true);
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().find("com.q.desktop"), std::string::npos) << written.error();
}

}  // namespace
}  // namespace quillo::platform
