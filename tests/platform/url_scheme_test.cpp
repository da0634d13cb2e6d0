/*
 * Checks how the program registers itself as the desktop's handler for a URL scheme. Registration
 * writes a desktop entry under the data folder and points the scheme to it in mimeapps.list under
 * the config folder; the fixture redirects both and the tests compare whole files. The program
 * path in the entry's Exec line is escaped by desktop_exec_word, which is tested alone by reading
 * its result back through GLib. A path that cannot be written as text makes registration fail
 * before either file changes.
 */
#include "platform/posix/url_scheme.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include <fstream>
#include <string_view>

#include "platform/temp_folder.hpp"
#include "text/text.hpp"

namespace quillo::platform::posix {
namespace {

using namespace std::string_view_literals;

class UrlSchemeTest : public test::TempFolderTest {
 protected:
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a
  // mismatch in the comparison.
  std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(UrlSchemeTest, WritesTheHandlerEntryAndMakesItTheDefault) {
  // An output stream creates no folders, so the config folder must exist before the list is
  // written.
  std::filesystem::create_directories(root_ / "config");
  // The list already names another handler for the scheme. Only that line may change, in its
  // place, while the entry for text/html and the second section must survive.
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

  // With no list present, one is created that holds just the section and the new default.
  std::filesystem::remove(root_ / "config" / "mimeapps.list");
  ASSERT_TRUE(register_url_scheme_handler("quillovoice", "/opt/q", "Q", "com.q").has_value());
  EXPECT_EQ(read(root_ / "config" / "mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/quillovoice=com.q.desktop\n");
}

// Program paths with the characters the desktop entry rules reserve, line breaks and tabs among
// them: each is written as the rules want it and reads back, through GLib's own key-file and
// command-line readers (what the desktop's session uses), as the one word of the path.
TEST(DesktopExecWord, QuotesWhenItMustEscapesTheStringAndReadsBackAsThePath) {
  // Each pair holds a path and the word expected in the file. Two layers of escaping add up:
  // inside quotes a backslash goes before a dollar sign, quote, backquote or backslash, and then
  // the key file's string rules double every backslash. One backslash in the path thus becomes two
  // and then four, and a dollar sign gets two before it. Line breaks and tabs are escaped by the
  // second layer alone, so they have one.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/opt/quillo/quillovoice", "/opt/quillo/quillovoice"},
      {"/opt/Quillo Voice/q", "\"/opt/Quillo Voice/q\""},
      {"/opt/a$b", "\"/opt/a\\\\$b\""},
      // A percent sign would start a field code.
      {"/opt/100%/q", "/opt/100%%/q"},
      {"/opt/100% sure/q", "\"/opt/100%% sure/q\""},
      {"/opt/a\nb/q", "\"/opt/a\\nb/q\""},
      {"/opt/a\tb/q", "\"/opt/a\\tb/q\""},
      {"/opt/a\rb/q\r", "\"/opt/a\\rb/q\\r\""},
      {"/opt/a\\b", "\"/opt/a\\\\\\\\b\""},
      {"/opt/a\"b`c", "\"/opt/a\\\\\"b\\\\`c\""},
      {"/opt/\n\r\t\\", "\"/opt/\\n\\r\\t\\\\\\\\\""},
      {"/opt/Quillo\u00a0", "/opt/Quillo\u00a0"},
      {"/opt/é☃/q", "/opt/é☃/q"},
  };
  for (const auto& [path, written] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(path)));
    const auto word = desktop_exec_word(path);
    ASSERT_TRUE(word.has_value()) << word.error();
    EXPECT_EQ(*word, written);

    const std::string entry = "[Desktop Entry]\nExec=" + *word + " %u\n";
    GKeyFile* file = g_key_file_new();
    // GLib wants the error pointer to be null before each call that may set it.
    GError* error = nullptr;
    ASSERT_TRUE(g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, &error))
        << error->message;
    // This read undoes the string layer of the escaping, and g_shell_parse_argv below undoes the
    // quoting.
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", &error);
    ASSERT_NE(exec, nullptr) << error->message;
    std::string command(exec);
    g_free(exec);
    g_key_file_free(file);
    // The command-line reader knows no field codes, so doubled percent signs are reduced here. One
    // of the pair is erased and the search moves past the other, so four signs become two and not
    // one.
    for (std::size_t at = 0; (at = command.find("%%", at)) != std::string::npos; ++at) command.erase(at, 1);
    gint argc = 0;
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(command.c_str(), &argc, &argv, &error)) << error->message;
    // Exactly two words must result; a space left unquoted in the path would split it and raise
    // the count.
    ASSERT_EQ(argc, 2);
    EXPECT_EQ(std::string(argv[0]), path);
    EXPECT_EQ(std::string(argv[1]), "%u");
    g_strfreev(argv);
  }
}

// A desktop entry is UTF-8 text with no escape for other bytes: such a path is refused, and the
// handler's entry and mimeapps.list are left as they were.
TEST_F(UrlSchemeTest, APathThatIsNotUtf8IsRefusedAndNothingIsWritten) {
  // A byte that never occurs in UTF-8, a bad byte after a carriage return, a lead byte without its
  // continuation, and a zero byte, which is refused with the same words. The sv suffix keeps the
  // text after the zero byte, where a C string would end.
  for (const std::string_view path :
       {"/opt/Quillo\xff/q"sv, "/opt/a\r\xfe"sv, "/opt/\xc3("sv, "/opt/a\0b"sv}) {
    SCOPED_TRACE(testing::PrintToString(std::string(path)));
    const auto word = desktop_exec_word(path);
    ASSERT_FALSE(word.has_value());
    EXPECT_NE(word.error().find("is not UTF-8 text"), std::string::npos) << word.error();
    // The message quotes the path, so it must replace the bad bytes to be valid text itself;
    // further down, 0xff is expected as U+FFFD.
    EXPECT_TRUE(text::is_valid_utf8(word.error())) << word.error();
  }
  std::filesystem::create_directories(root_ / "config");
  std::ofstream(root_ / "config" / "mimeapps.list") << "[Default Applications]\ntext/html=firefox.desktop\n";
  const auto registered =
      register_url_scheme_handler("quillovoice", "/opt/Quillo\xff/q", "Quillo Voice", "com.q");
  ASSERT_FALSE(registered.has_value());
  EXPECT_NE(registered.error().find("/opt/Quillo\uFFFD/q"), std::string::npos) << registered.error();
  EXPECT_FALSE(std::filesystem::exists(root_ / "data" / "applications" / "com.q.desktop"));
  EXPECT_EQ(read(root_ / "config" / "mimeapps.list"), "[Default Applications]\ntext/html=firefox.desktop\n");
}

}  // namespace
}  // namespace quillo::platform::posix
