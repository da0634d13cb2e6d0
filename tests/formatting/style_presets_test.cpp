/*
 * Pins the exact text that results from dropping a final period and from applying a style preset,
 * and the enum value that each preset name gives. The casual and minimal expectations rest on the
 * stripping rules of the first table, so a change to those rules can show up in both tests.
 */
#include <string>

#include <gtest/gtest.h>

#include "formatting/detail.hpp"
#include "formatting/formatting.hpp"

namespace quillo::formatting {
namespace {

struct Row {
  const char* in;
  const char* out;
};

// Trailing white space is cut before the period is looked at, so "Done. \n" loses both and "No
// stop  " is trimmed although it has no period.
TEST(StripTrailingPeriod, DropsOnlyAPlainFinalFullStop) {
  const Row rows[] = {
      {"Thanks, see you tomorrow.", "Thanks, see you tomorrow"},
      {"Wait...", "Wait..."},
      {"Call Dr.", "Call Dr."},
      {"Call DR.", "Call DR."},  // ASCII letters fold
      {"Meet at 5 p.m.", "Meet at 5 p.m."},
      {"Version v2.0.", "Version v2.0."},
      {"Done. \n", "Done"},
      {"Hi.", "Hi"},
      {".", ""},
      {"A.", "A"},
      {"über.", "über"},
      {"日本.", "日本"},
      {"Acme\tInc.", "Acme\tInc"},  // only spaces split off the last word
      {"Acme Inc.", "Acme Inc."},
      {"No stop  ", "No stop"},
      {" \n\t", ""},
      {"  lead.", "  lead"},
      {"One.\nTwo.", "One.\nTwo"},
  };
  for (const Row& row : rows) EXPECT_EQ(detail::strip_trailing_period(row.in), row.out) << row.in;
}

TEST(ApplyStylePreset, FormalCasualMinimal) {
  EXPECT_EQ(apply_style_preset("Done. \n", StylePreset::formal), "Done. \n");
  EXPECT_EQ(apply_style_preset("Done. \n", StylePreset::casual), "Done");
  EXPECT_EQ(apply_style_preset("Hello World.", StylePreset::minimal), "hello world");
  EXPECT_EQ(apply_style_preset("ΟΔΟΣ.", StylePreset::minimal), "οδος");  // final sigma
  EXPECT_EQ(apply_style_preset("Call DR.", StylePreset::minimal), "call dr.");
}

TEST(StylePresetKind, IsExactAndCaseSensitive) {
  EXPECT_EQ(style_preset_kind("casual"), StylePreset::casual);
  EXPECT_EQ(style_preset_kind("minimal"), StylePreset::minimal);
  EXPECT_EQ(style_preset_kind("formal"), StylePreset::formal);
  // A name that matches no preset exactly gives formal, the preset that hands text back untouched.
  EXPECT_EQ(style_preset_kind("Minimal"), StylePreset::formal);
  EXPECT_EQ(style_preset_kind(" casual"), StylePreset::formal);
  EXPECT_EQ(style_preset_kind(""), StylePreset::formal);
}

}  // namespace
}  // namespace quillo::formatting
