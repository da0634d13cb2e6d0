/*
 * Checks crash reporting from both ends: which DSN strings are accepted and what URL they lead to,
 * and what a reporter posts for a fatal error. A local web double plays the service and keeps the
 * requests, whose bodies lines_of splits into JSON values to compare field by field. The reporter
 * is driven in a fixed order, set_user before the first capture and remove_user before the second,
 * so the two requests show the user present and then gone.
 */
#include "app/crash_report.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "support/web_double.hpp"

namespace quillo::app {
namespace {

TEST(ParseDsn, AcceptsTheServiceFormOnly) {
  const auto dsn = parse_dsn("https://0123456789abcdef0123456789abcdef@o1.ingest.example.io/4507");
  ASSERT_TRUE(dsn.has_value());
  EXPECT_EQ(dsn->public_key, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(dsn->envelope_url(), "https://o1.ingest.example.io/api/4507/envelope/");
  // The last path segment is the project id, and what precedes it stays in front of /api:
  // /prefix/42 becomes /prefix/api/42/envelope/.
  EXPECT_EQ(parse_dsn("http://key@127.0.0.1:8080/prefix/42")->envelope_url(),
            "http://127.0.0.1:8080/prefix/api/42/envelope/");
  for (const char* bad :
       {"", "not a dsn", "https://ingest.example.io/42", "https://key@ingest.example.io/",
        "https://key@ingest.example.io/abc", "ftp://key@ingest.example.io/42", "https://k y@h/1"}) {
    EXPECT_FALSE(parse_dsn(bad).has_value()) << bad;
  }
}

TEST(CrashReporter, AnEmptyDsnSendsNothing) {
  CrashReporter reporter("", "1.0.31", "production");
  EXPECT_FALSE(reporter.is_active());
  reporter.capture_fatal("boom");  // returns at once: there is nowhere to send
}

// The three lines of an envelope, parsed.
std::vector<json::Json> lines_of(const std::string& envelope) {
  std::vector<json::Json> out;
  std::size_t start = 0;
  // Only text closed by a newline counts as a line, so the count of three expected below also
  // requires a newline after the event.
  for (std::size_t end; (end = envelope.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(json::parse_strict(envelope.substr(start, end - start)).value());
  }
  return out;
}

TEST(CrashReporter, PostsAFatalEventWithReleaseEnvironmentAndUser) {
  test::WebDouble web;
  web.script("POST", "/api/42/envelope/", test::Answer::json(200, R"({"id":"x"})"));
  const std::string dsn = "http://0123456789abcdef0123456789abcdef@" + web.base_url().substr(7) + "/42";
  CrashReporter reporter(dsn, "1.0.31", "production");
  ASSERT_TRUE(reporter.is_active());

  reporter.set_user("u-7", "ada@example.org");
  reporter.capture_fatal("error while building Quillo: no display");
  reporter.remove_user();
  reporter.capture_fatal("second");

  // There is no wait here: both requests have to be in by the time capture_fatal returns.
  const auto seen = web.requests("POST", "/api/42/envelope/");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/x-sentry-envelope");
  const auto auth = seen[0].header("X-Sentry-Auth").value_or("");
  EXPECT_NE(auth.find("sentry_key=0123456789abcdef0123456789abcdef"), std::string::npos) << auth;

  const auto first = lines_of(seen[0].body);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0]["event_id"], first[2]["event_id"]);
  EXPECT_EQ(first[0]["dsn"], dsn);
  EXPECT_EQ(first[1]["type"], "event");
  const json::Json& event = first[2];
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["release"], "1.0.31");
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["message"]["formatted"], "error while building Quillo: no display");
  EXPECT_EQ(event["user"], (json::Json{{"id", "u-7"}, {"email", "ada@example.org"}}));
  // The length excludes the line's newline, and it matches only if the event was sent in this same
  // compact form.
  EXPECT_EQ(first[1]["length"], json::dump_compact(event).size());

  const auto second = lines_of(seen[1].body);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_FALSE(second[2].contains("user"));
}

}  // namespace
}  // namespace quillo::app
