/*
 * Checks usage reporting from both sides: the JSON body sent to the loopback web double, and what
 * each kind of answer turns into. A usable weekly word count becomes one usage-updated event, a
 * null or absent count gives nothing, and a failure gives a log line and no event. The fixture
 * tests share one helper that runs a report to its end before anything is checked. The timeout
 * test builds its own shell and runtime instead, because it needs virtual time.
 */
#include "dictation/usage_report.hpp"

#include <gtest/gtest.h>

#include "dictation/shell_fixture.hpp"
#include "log/log.hpp"

namespace quillo::dictation {
namespace {

using namespace std::chrono_literals;
using test::Answer;

class UsageReportTest : public test::ShellFixtureTest {
 protected:
  UsageReportTest() : ShellFixtureTest(false) {}
  // Blocks until the report has finished, so events, log lines and requests can be checked right
  // after it. The fixed "abcdefgh" is the prefix expected in the failure lines.
  void report(UsageReport r) {
    rt_->block_on(report_usage(app(), web_.base_url(), "jwt-1", "abcdefgh", std::move(r)));
  }
  // Sets no optional member and leaves word_count at its default, which the body still carries as
  // 0.
  static UsageReport minimal() {
    UsageReport r;
    r.session_id = "abcdefgh-1234";
    r.audio_seconds = 2.25;
    r.provider = "assemblyai";
    r.language = "auto";
    return r;
  }
};

TEST_F(UsageReportTest, BodyMembersInOrderAndAbsentOnesLeftOut) {
  web_.script("POST", "/usage/report", Answer::json(200, R"({"words_this_week":null})"));
  report(minimal());
  auto full = minimal();
  full.word_count = 3;
  full.session_duration_ms = 1500;
  full.audio_seconds = 1.5;
  full.speech_model = "u3";
  full.process_name = "notepad";
  full.corrected_words = {"Kubernetes", "Zoe"};
  report(full);
  const auto seen = web_.requests("POST", "/usage/report");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer jwt-1");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body,
            R"({"session_id":"abcdefgh-1234","word_count":0,"audio_seconds":2.25,"provider":"assemblyai",)"
            R"("language":"auto","platform":"windows"})");
  // The order is the serializer's, not that of the assignments above: session_duration_ms, set
  // second, comes after provider, and corrected_words closes the body.
  EXPECT_EQ(seen[1].body,
            R"({"session_id":"abcdefgh-1234","word_count":3,"audio_seconds":1.5,"provider":"assemblyai",)"
            R"("session_duration_ms":1500,"speech_model":"u3","process_name":"notepad","language":"auto",)"
            R"("platform":"windows","corrected_words":["Kubernetes","Zoe"]})");
  // Both reports were answered with a null count, so neither may announce an update.
  EXPECT_TRUE(events_named("usage-updated").empty());
}

TEST_F(UsageReportTest, AnswersAndWhatTheyGive) {
  struct Case {
    const char* name;
    Answer answer;
    std::vector<std::string> events;
    const char* log_fragment;  // nullptr: no log line
  };
  // The two large numbers sit on either side of the unsigned 32-bit limit: 4294967295 is passed
  // on, and one more is a failure. A repeated member fails too, even when both values agree.
  const Case cases[] = {
      {"zero is a value", Answer::json(200, R"({"words_this_week":0,"x":"y"})"), {"0"}, nullptr},
      {"largest value", Answer::json(200, R"({"words_this_week":4294967295})"), {"4294967295"}, nullptr},
      {"null gives nothing", Answer::json(200, R"({"words_this_week":null})"), {}, nullptr},
      {"absent gives nothing", Answer::json(200, R"({})"), {}, nullptr},
      {"401 is a failure, no refresh",
       Answer::json(401, "{}"),
       {},
       "[abcdefgh] Usage failed: HTTP status client error (401"},
      {"500", Answer::json(500, "{}"), {}, "[abcdefgh] Usage failed: "},
      {"out of range",
       Answer::json(200, R"({"words_this_week":4294967296})"),
       {},
       "[abcdefgh] Usage failed: "},
      {"twice",
       Answer::json(200, R"({"words_this_week":1,"words_this_week":1})"),
       {},
       "[abcdefgh] Usage failed: "},
      {"not an object", Answer::json(200, "[1]"), {}, "[abcdefgh] Usage failed: "},
  };
  for (const auto& c : cases) {
    web_.script("POST", "/usage/report", c.answer);
    // Drops the previous case's events. The web double's requests are kept on purpose, as the
    // total after the loop counts them over all the cases.
    shell_->clear_records();
    log::Capture capture;
    report(minimal());
    EXPECT_EQ(events_named("usage-updated"), c.events) << c.name;
    if (c.log_fragment) {
      EXPECT_EQ(capture.count_containing(c.log_fragment), 1u) << c.name;
    } else {
      EXPECT_EQ(capture.count_containing("Usage failed"), 0u) << c.name;
    }
  }
  // One request each: nothing is repeated, 401 included.
  EXPECT_EQ(web_.requests("POST", "/usage/report").size(), std::size(cases) + 0);
}

TEST(UsageReportTimeout, AnAnswerAfterTenSecondsIsIgnored) {
  test::WebDouble web;
  web.script("POST", "/usage/report", Answer::never());
  // With virtual time the ten seconds pass without a real wait, and the elapsed time can be
  // compared exactly.
  auto rt = std::make_shared<runtime::Runtime>(runtime::Runtime::Options{.virtual_time = true});
  platform::ShellBuilder builder;
  builder.runtime(rt);
  auto shell = platform::fake::FakeShell::build(builder.take(), {});
  ASSERT_TRUE(shell.has_value());
  log::Capture capture;
  // The coroutine reaches its captures through the closure, a temporary that lives until this full
  // expression ends. Calling it inside block_on's argument keeps it alive for the whole run.
  const auto took = rt->block_on([&]() -> runtime::Task<runtime::Duration> {
    const auto start = runtime::now();
    UsageReport r;
    r.session_id = "abcdefgh";
    co_await report_usage(*shell, web.base_url(), "jwt", "abcdefgh", r);
    co_return runtime::now() - start;
  }());
  EXPECT_EQ(took, 10s);
  EXPECT_TRUE(capture.contains(log::Level::error, "[abcdefgh] Usage timeout"));
  EXPECT_TRUE((*shell)->events().empty());
}

}  // namespace
}  // namespace quillo::dictation
