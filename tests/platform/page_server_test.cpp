/*
 * Exercises the page server's rules as plain function calls, without starting a server or opening
 * a connection. The file tests build a small pages folder under the temporary root, then ask
 * resolve_page_path for the file behind a request target or page_response for the status and body.
 * The others feed text to the helpers for style nonces, secret comparison and bridge messages.
 */
#include "platform/headless/page_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/temp_folder.hpp"

namespace quillo::platform::headless {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  // Parent folders come first because an ofstream makes none and would fail silently.
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

using PageServerRules = test::TempFolderTest;

TEST_F(PageServerRules, ResolvesOnlyRegularFilesInsideThePagesFolder) {
  const fs::path root = root_ / "pages";
  write(root / "index.html", "<p>");
  write(root / "fonts" / "Outfit-Variable.woff2", "font");
  // A real file beside the pages folder gives the escaping targets something to reach, so a
  // refusal is not just a missing file.
  write(root_ / "secret.txt", "secret");
  fs::create_symlink(root_ / "secret.txt", root / "out.txt");
  fs::create_symlink(root / "index.html", root / "alias.html");

  struct Case {
    const char* name;
    const char* target;
    const char* file;  // relative to the folder; nullptr: refused
  };
  // %2E is taken as a dot within a file name, while %2e%2e is refused like a plain dot-dot. An
  // escaped slash is refused even where the decoded path names a real file, as
  // /fonts%2FOutfit-Variable.woff2 does.
  const Case cases[] = {
      {"a page", "/index.html", "index.html"},
      {"a page with a query", "/index.html?x=1", "index.html"},
      {"a file in a subfolder", "/fonts/Outfit-Variable.woff2", "fonts/Outfit-Variable.woff2"},
      {"an escaped letter", "/index%2Ehtml", "index.html"},
      {"a link inside the folder", "/alias.html", "index.html"},
      {"dot-dot", "/../secret.txt", nullptr},
      {"dot-dot deeper", "/fonts/../../secret.txt", nullptr},
      {"escaped dot-dot", "/%2e%2e/secret.txt", nullptr},
      {"escaped slash", "/..%2fsecret.txt", nullptr},
      {"escaped slash upper", "/fonts%2FOutfit-Variable.woff2", nullptr},
      {"backslash", "/..\\secret.txt", nullptr},
      {"escaped backslash", "/..%5csecret.txt", nullptr},
      {"NUL", "/index.html%00.png", nullptr},
      {"a broken escape", "/index.html%2", nullptr},
      {"a link out of the folder", "/out.txt", nullptr},
      {"the folder itself", "/", nullptr},
      {"a folder", "/fonts", nullptr},
      {"a missing file", "/nothing.html", nullptr},
      {"no leading slash", "index.html", nullptr},
      {"an empty segment", "//index.html", nullptr},
  };
  for (const Case& c : cases) {
    const auto found = resolve_page_path(root, c.target);
    if (c.file == nullptr) {
      EXPECT_FALSE(found.has_value()) << c.name << ": " << found->string();
    } else {
      ASSERT_TRUE(found.has_value()) << c.name;
      // The result is the path with links resolved, so alias.html comes back as index.html; the
      // expected side is made canonical to match.
      EXPECT_EQ(*found, fs::canonical(root / c.file)) << c.name;
    }
  }
}

TEST_F(PageServerRules, TheServersOwnAddressIsTheMainPage) {
  const fs::path root = root_ / "pages";
  write(root / "index.html", "<p>main</p>");
  // resolve_page_path refuses a bare slash, so the step from there to index.html belongs to
  // page_response, with or without a query.
  for (const char* target : {"/", "/?from=log"}) {
    const PageResponse response = page_response(root, "default-src 'self'", target);
    EXPECT_EQ(response.status, 200) << target;
    EXPECT_EQ(response.body, "<p>main</p>") << target;
  }
  EXPECT_NE(page_response(root, "", "/nothing.html").status, 200);
}

// Withheld files are not served by any name that reaches them: escaped, or through a link.
TEST_F(PageServerRules, WithheldFilesAreNotServed) {
  const fs::path root = root_ / "pages";
  write(root / "index.html", "<p>main</p>");
  write(root / "dev-panel.js", "panel");
  write(root / "views" / "dev-panel.js", "a view");
  fs::create_symlink(root / "dev-panel.js", root / "alias.js");
  // The name is relative to the pages folder, so it covers the top-level file and leaves
  // views/dev-panel.js served.
  const std::vector<std::string> withheld = {"dev-panel.js"};
  const std::pair<const char*, int> cases[] = {
      {"/dev-panel.js", 404},     {"/dev%2Dpanel.js", 404},     {"/alias.js", 404},
      {"/dev-panel.js?x=1", 404}, {"/views/dev-panel.js", 200}, {"/index.html", 200},
  };
  for (const auto& [target, status] : cases) {
    EXPECT_EQ(page_response(root, "", target, withheld).status, status) << target;
  }
  // Without the list the same file is served, so the 404s above come from withholding and not from
  // a missing file.
  EXPECT_EQ(page_response(root, "", "/dev-panel.js").status, 200);
}

TEST_F(PageServerRules, StyleNonceGoesIntoBodyAndPolicy) {
  const std::string body = "<style nonce=\"__QUILLO_STYLE_NONCE__\">a{}</style><i>__QUILLO_STYLE_NONCE__</i>";
  EXPECT_EQ(fill_style_nonce(body, "abc"), "<style nonce=\"abc\">a{}</style><i>abc</i>");
  // The length is given because the text holds a NUL, at which a plain C string would end. Its
  // near-placeholder lacks the two closing underscores and must stay as it is.
  const std::string plain("<p>no placeholder \xff\x00 __QUILLO_STYLE_NONCE here</p>", 50);
  EXPECT_EQ(fill_style_nonce(plain, "abc"), plain);

  EXPECT_EQ(
      policy_with_style_nonce("default-src 'self'; style-src 'self' 'unsafe-inline'; img-src data:", "abc"),
      "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-abc'; img-src data:");
  // style-src-elem is a different directive from style-src, so a new style-src is added at the end
  // instead of extending it.
  EXPECT_EQ(policy_with_style_nonce("default-src 'self'; style-src-elem x", "abc"),
            "default-src 'self'; style-src-elem x; style-src 'nonce-abc'");
}

TEST_F(PageServerRules, SecretsCompareWhole) {
  EXPECT_TRUE(secrets_equal("0123abcd", "0123abcd"));
  // The unequal pairs differ in the last character, then in length, so neither a matching start
  // nor an empty string counts as equal.
  EXPECT_FALSE(secrets_equal("0123abcd", "0123abce"));
  EXPECT_FALSE(secrets_equal("0123abcd", "0123abc"));
  EXPECT_FALSE(secrets_equal("", "0123abcd"));
}

// A page's message is bounded before anything reads it: arguments nested 100,000 deep (200 KB)
// or holding 200,000 members are dropped like any text that is no message, and an ordinary
// message next to them is read as before.
TEST(BridgeMessages, DeepOrWideArgumentsAreRefused) {
  const std::string head = R"({"id":7,"kind":"invoke","command":"save_activity_history","args":)";
  std::string wide = "{";
  for (int i = 0; i < 200'000; ++i) wide += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  wide += "}";
  // Both texts are closed correctly, the last brace ending the message, so they are refused for
  // their depth or width and not for broken syntax.
  const std::string refused[] = {
      head + R"({"entries":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}}",
      head + wide + "}",
  };
  for (const std::string& text : refused) EXPECT_FALSE(parse_bridge_message(text).id.has_value());

  const BridgeParse ordinary = parse_bridge_message(head + R"({"email":null,"entries":[[[1]]]}})");
  ASSERT_EQ(ordinary.id, 7);
  ASSERT_TRUE(ordinary.message.has_value());
  EXPECT_EQ(ordinary.message->name, "save_activity_history");
  EXPECT_EQ(json::dump_compact(ordinary.message->args), R"({"email":null,"entries":[[[1]]]})");
}

}  // namespace
}  // namespace quillo::platform::headless
