#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formatting/detail.hpp"
#include "formatting/formatting.hpp"

namespace quillo::formatting {
namespace {

struct Row {
  const char* in;
  const char* out;
};

TEST(FormatAmPm, SplitsOneWordClockTimes) {
  const Row rows[] = {
      {"7pm", "7 PM"},
      {"11AM", "11 AM"},
      {"10Pm", "10 PM"},
      {"12am", "12 AM"},
      {"0pm", "0 PM"},
      {"007Am", "007 AM"},
      {"7 pm", "7 pm"},      // two words
      {"7:30pm", "7:30pm"},  // the rest starts with a colon
      {"7pm.", "7pm."},      // the rest has three characters
      {"7AM,", "7AM,"},
      {"1990s", "1990s"},
      {"am", "am"},
      {"42", "42"},
      {"", ""},
      {"at 7pm\n", "at 7 PM\n"},
      {"a\t b  7pm", "a b 7 PM"},
      {"  \n x ", "\nx"},
      {"7pm\r\nnext", "7 PM\nnext"},  // a carriage return is white space
  };
  for (const Row& row : rows) EXPECT_EQ(format_am_pm(row.in), row.out) << row.in;
}

TEST(FormatDomains, TidiesAddressesAndDomainNames) {
  struct DomainRow {
    const char* in;
    std::vector<std::string> terms;
    const char* out;
  };
  const DomainRow rows[] = {
      {"mail john.doe@example.com.", {"Other@x.org", "John.Doe@Example.com"}, "mail John.Doe@Example.com"},
      {"Mixed.Case@Example.COM, ok", {}, "Mixed.Case@Example.COM ok"},
      {"@handle.com.", {}, "@handle.com."},  // "@" first: neither test holds
      {"a@b.c", {}, "a@b.c"},
      {"a@b.", {}, "a@b."},  // the full stop is trailing, not part of the address
      {"(x@y.com)", {}, "(x@y.com"},
      {"(x@y.com)", {"x@y.com"}, "(x@y.com"},  // the bracket in front keeps it from the term
      {"\u201Cx@y.com\u201D", {}, "\u201Cx@y.com"},
      {"example.com.", {}, "example.com"},
      {"EXAMPLE.COM.", {}, "EXAMPLE.COM"},
      {"example.com", {}, "example.com"},
      {"example.com,", {}, "example.com,"},
      {"example.com?", {}, "example.com?"},
      {"example.com..", {}, "example.com.."},
      {"example.com).", {}, "example.com)."},
      {"news.bbc.co.uk.", {}, "news.bbc.co.uk"},
      {"acme.co.", {}, "acme.co"},
      {"notes.me.", {}, "notes.me"},
      {"e.g.", {}, "e.g."},
      {"U.S.", {}, "U.S."},
      {"example.comx.", {}, "example.comx."},
      {"...", {}, "..."},
      {"a\t\tb  c\n\nd ", {}, "a b c\n\nd"},
  };
  for (const DomainRow& row : rows) EXPECT_EQ(format_domains(row.in, row.terms), row.out) << row.in;
}

TEST(FormatDomains, EmailAndDomainTests) {
  EXPECT_TRUE(detail::looks_like_email("a@b.c"));
  EXPECT_FALSE(detail::looks_like_email("a@.c"));  // two bytes after the "@"
  EXPECT_FALSE(detail::looks_like_email("@b.co"));
  EXPECT_FALSE(detail::looks_like_email("ab.co"));
  EXPECT_TRUE(detail::looks_like_domain("ab.co"));
  EXPECT_FALSE(detail::looks_like_domain("a@b.co"));
  EXPECT_FALSE(detail::looks_like_domain("abco"));
  EXPECT_TRUE(detail::is_trailing_punctuation(U'@'));
  EXPECT_TRUE(detail::is_trailing_punctuation(U'\u201E'));
  EXPECT_FALSE(detail::is_trailing_punctuation(U'\u00BB'));  // guillemets are not in this set
}

}  // namespace
}  // namespace quillo::formatting
