#include "platform/posix/url_scheme.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/temp_folder.hpp"

namespace quillo::platform::posix {
namespace {

class UrlSchemeTest : public test::TempFolderTest {
 protected:
  std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(UrlSchemeTest, WritesTheHandlerEntryAndMakesItTheDefault) {
  std::filesystem::create_directories(root_ / "config");
  std::ofstream(root_ / "config" / "mimeapps.list")
      << "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/quillovoice=old.desktop\n"
         "[Added Associations]\ntext/plain=gedit.desktop\n";
  ASSERT_TRUE(register_url_scheme_handler("quillovoice", "/opt/quillo/quillovoice", "Quillo Voice", "com.q")
                  .has_value());
  EXPECT_EQ(read(root_ / "data" / "applications" / "com.q.desktop"),
            "[Desktop Entry]\nType=Application\nName=Quillo Voice\nExec=/opt/quillo/quillovoice %u\n"
            "Terminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/quillovoice;\n");
  EXPECT_EQ(read(root_ / "config" / "mimeapps.list"),
            "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/quillovoice=com.q.desktop\n"
            "[Added Associations]\ntext/plain=gedit.desktop\n");

  std::filesystem::remove(root_ / "config" / "mimeapps.list");
  ASSERT_TRUE(register_url_scheme_handler("quillovoice", "/opt/q", "Q", "com.q").has_value());
  EXPECT_EQ(read(root_ / "config" / "mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/quillovoice=com.q.desktop\n");
}

TEST(DesktopExecWord, QuotesOnlyWhenItMust) {
  EXPECT_EQ(desktop_exec_word("/opt/quillo/quillovoice"), "/opt/quillo/quillovoice");
  EXPECT_EQ(desktop_exec_word("/opt/Quillo Voice/q"), "\"/opt/Quillo Voice/q\"");
  EXPECT_EQ(desktop_exec_word("/opt/a$b"), "\"/opt/a\\\\$b\"");
  // A percent sign would start a field code.
  EXPECT_EQ(desktop_exec_word("/opt/100%/q"), "/opt/100%%/q");
  EXPECT_EQ(desktop_exec_word("/opt/100% sure/q"), "\"/opt/100%% sure/q\"");
}

}  // namespace
}  // namespace quillo::platform::posix
