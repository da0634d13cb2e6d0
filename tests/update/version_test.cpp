/*
 * Pins down how version texts are parsed, ordered and printed back. The first test runs a table
 * through order(), which parses both texts and folds the result of compare_versions into -1, 0 or
 * 1. The second feeds malformed texts to parse_version and checks the error text, then the printed
 * form of a valid version.
 */
#include "update/version.hpp"

#include <gtest/gtest.h>

namespace quillo::update {
namespace {

// Answers 99, outside the -1 to 1 of a real comparison, when either text fails to parse, so the
// table row fails too and an empty result is not dereferenced.
int order(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  EXPECT_TRUE(va && vb) << a << " / " << b;
  if (!va || !vb) return 99;
  const auto c = compare_versions(*va, *vb);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

TEST(Version, OrderTable) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"1.0.32", "1.0.31", 1},
      {"1.0.31", "1.0.31", 0},
      {"v1.0.31", "1.0.31", 0},
      {"1.0.31-beta.1", "1.0.31", -1},
      {"1.1.0-rc.1", "1.0.31", 1},
      {"2.0.0", "1.0.31", 1},
      {"1.0.10", "1.0.9", 1},  // numbers, not texts
      // Build metadata after everything else; none sorts first.
      {"1.0.31+build.5", "1.0.31", 1},
      {"1.0.31+build.5", "1.0.31+build.10", -1},
      {"1.0.31-rc.1+b", "1.0.31", -1},
      // Pre-release: numeric below alphanumeric, shorter list first, numbers by value.
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0-1", "1.0.0-a", -1},
      {"18446744073709551615.0.0", "1.0.0", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(order(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(Version, RefusesWhatIsNoSemanticVersion) {
  // The last text has 2^64 as its major number, one more than 64 unsigned bits hold; the order
  // table above accepts 2^64 - 1.
  for (const char* text : {"x.y", "1.0", "1.0.0.0", "", "v", "01.0.0", "1.0.0-", "1.0.0-a..b", "1.0.0-01",
                           "1.0.0+", "1.0.0+a_b", "1.0.x", " 1.0.0", "18446744073709551616.0.0"}) {
    const auto parsed = parse_version(text);
    EXPECT_FALSE(parsed.has_value()) << text;
    if (!parsed) {
      EXPECT_TRUE(parsed.error().starts_with("Invalid version")) << parsed.error();
    }
  }
  EXPECT_EQ(parse_version("x.y").error(), "Invalid version \"x.y\": invalid major version number \"x\"");
  EXPECT_EQ(parse_version("v1.2.3-rc.1+0001")->to_string(), "1.2.3-rc.1+0001");  // build ids keep zeros
}

}  // namespace
}  // namespace quillo::update
