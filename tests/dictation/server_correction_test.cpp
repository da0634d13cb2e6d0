/*
 * Checks the client that sends a dictated text to the correction service, against a scripted local
 * web server. A request goes to /dictation/process, and a 404 there sends it on to
 * /dictation/format; the outcome is either the corrected text or an error string. The tests script
 * the answers, run the call to its end and then look at both the result and the requests the
 * server recorded. The last test covers server_format_timeout, which puts a time limit around the
 * whole exchange.
 */
#include "dictation/server_correction.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "log/log.hpp"
#include "support/web_double.hpp"

namespace quillo::dictation {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::WebDouble;

// The runtime is declared after the web server, so it is destroyed first, while the server it may
// still have connections to exists.
class ServerCorrectionTest : public ::testing::Test {
 protected:
  // The optional fields and the candidates stay unset, so that tests can see how their absence is
  // written and add just what they need.
  CorrectionRequest request() const {
    CorrectionRequest r;
    r.api_url = web_.base_url();
    r.access_token = "jwt-1";
    r.text = "their here";
    r.score = 7;
    r.reasons = {"homophones", "long"};
    return r;
  }
  CorrectionResult run(CorrectionRequest r) { return rt_.block_on(process_with_server(std::move(r))); }

  WebDouble web_;
  runtime::Runtime rt_;
};

TEST_F(ServerCorrectionTest, ProcessBodyBytesAndHeader) {
  web_.script("POST", "/dictation/process", Answer::json(200, R"({"result":"  they're here "})"));
  auto r = request();
  // JSON has no infinity or NaN, so those confidences are expected as null. The positions are out
  // of order on purpose: the body must keep the order 1, 0, 2 as given, not sort it.
  r.candidates = {{1, "here", {"hear"}, 0.5},
                  {0, "their", {"there", "they're"}, std::numeric_limits<double>::infinity()},
                  {2, "x", {"y"}, std::nan("")}};
  // The result comes back exactly as the service wrote it.
  EXPECT_EQ(run(r), "  they're here ");
  const auto seen = web_.requests("POST", "/dictation/process");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer jwt-1");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // The comparison is on raw bytes, so it also fixes the alphabetical key order and that unset
  // optional fields are sent as null and not left out.
  EXPECT_EQ(
      seen[0].body,
      R"({"app":null,"candidates":[{"candidates":["hear"],"confidence":0.5,"original":"here","position":1},)"
      R"({"candidates":["there","they're"],"confidence":null,"original":"their","position":0},)"
      R"({"candidates":["y"],"confidence":null,"original":"x","position":2}],)"
      R"("precedingText":null,"reasons":["homophones","long"],"score":7,"text":"their here","windowTitle":null})");

  // An emptied list is sent as [] rather than null, and the score may be negative.
  r.candidates.clear();
  r.preceding_text = "Dear Sam,";
  r.window_title = "Mail";
  r.app_name = "Outlook";
  r.score = -2;
  run(r);
  EXPECT_EQ(web_.requests("POST", "/dictation/process").at(1).body,
            R"({"app":"Outlook","candidates":[],"precedingText":"Dear Sam,","reasons":["homophones","long"],)"
            R"("score":-2,"text":"their here","windowTitle":"Mail"})");
}

TEST_F(ServerCorrectionTest, NotFoundFallsBackToFormatOnce) {
  web_.script("POST", "/dictation/process", Answer::json(404, ""));
  web_.script("POST", "/dictation/format", Answer::json(200, R"({"result":"fixed","rejected":false})"));
  log::Capture capture;
  EXPECT_EQ(run(request()), "fixed");
  EXPECT_EQ(capture.count("Process endpoint not found, falling back to format endpoint"), 1u);
  const auto format = web_.requests("POST", "/dictation/format");
  ASSERT_EQ(format.size(), 1u);
  EXPECT_EQ(format[0].header("Authorization"), "Bearer jwt-1");
  // The format request is smaller: the app, window title, preceding text and candidates are not
  // sent.
  EXPECT_EQ(format[0].body, R"({"reasons":["homophones","long"],"score":7,"text":"their here"})");

  // A 404 from the format path is an ordinary error, not a second fall-back.
  web_.script("POST", "/dictation/format", Answer::json(404, ""));
  EXPECT_EQ(run(request()), std::unexpected(std::string("HTTP 404 Not Found")));
  // Two runs made two process requests: the failed format call didn't start the process call over
  // again.
  EXPECT_EQ(web_.requests("POST", "/dictation/process").size(), 2u);
}

TEST_F(ServerCorrectionTest, AnswersAndTheirResults) {
  struct Case {
    const char* name;
    std::uint16_t status;
    const char* body;
    CorrectionResult expected;
  };
  // Success and failure both hold a string, so std::unexpect is needed to build the failure side.
  const auto error = [](const char* text) { return CorrectionResult(std::unexpect, text); };
  // A string in the body's "error" field becomes the message, even when empty. Anything else, such
  // as a number, a missing field or a body that isn't JSON, falls back to the status code and its
  // standard phrase.
  const Case cases[] = {
      {"rejected absent is accepted", 200, R"({"result":"ok","other":1})", "ok"},
      {"empty result unchanged", 200, R"({"result":""})", ""},
      {"rejected", 200, R"({"result":"ok","rejected":true})",
       error("LLM output rejected (verification failed)")},
      {"error string verbatim", 500, R"({"error":"model overloaded"})", error("model overloaded")},
      {"empty error string", 400, R"({"error":""})", error("")},
      {"error is a number", 500, R"({"error":5})", error("HTTP 500 Internal Server Error")},
      {"object without error", 422, R"({"message":"x"})", error("HTTP 422 Unprocessable Content")},
      {"not JSON", 502, "<html>", error("HTTP 502 Bad Gateway")},
      {"401 is not refreshed", 401, "", error("HTTP 401 Unauthorized")},
      {"unknown status", 599, "", error("HTTP 599 <unknown status code>")},
  };
  for (const auto& c : cases) {
    web_.script("POST", "/dictation/process", Answer::json(c.status, c.body));
    EXPECT_EQ(run(request()), c.expected) << c.name;
  }
  // Ten rows, ten requests: no status in the table leads to a retry, neither the 401 nor the 5xx
  // ones.
  EXPECT_EQ(web_.requests("POST", "/dictation/process").size(), std::size(cases));

  // Parse failures carry the reader's description.
  for (const char* body : {R"({"rejected":false})", R"({"result":"a","result":"b"})", R"({"result":1})",
                           R"({"result":"a"} x)", R"({"result":"a","rejected":null})"}) {
    // The bodies lack the result, repeat it, give it as a number, have trailing characters, or set
    // "rejected" to null. Leaving "rejected" out is accepted, but null is not.
    web_.script("POST", "/dictation/process", Answer::json(200, body));
    const auto result = run(request());
    ASSERT_FALSE(result.has_value()) << body;
    EXPECT_TRUE(result.error().starts_with("Process response parse failed: "))
        << body << " " << result.error();
  }
  web_.script("POST", "/dictation/process", Answer::json(404, ""));
  web_.script("POST", "/dictation/format", Answer::json(200, R"({"result":"ok","rejected":true})"));
  // The fall-back has its own wording for a rejection, so the message shows which of the two
  // endpoints refused.
  EXPECT_EQ(run(request()), error("LLM output rejected (too many word changes)"));
  // A repeated key is an error even when both values are equal.
  web_.script("POST", "/dictation/format", Answer::json(200, R"({"result":"a","result":"a"})"));
  EXPECT_TRUE(run(request()).error().starts_with("Format response parse failed: "));
}

TEST_F(ServerCorrectionTest, NoAnswer) {
  auto r = request();
  r.api_url = "http://127.0.0.1:9";  // nothing listens there
  const auto result = run(r);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Process request failed: ")) << result.error();
  // The error text may end up in front of a user or in a log, so it must not contain the access
  // token.
  EXPECT_EQ(result.error().find("jwt-1"), std::string::npos);
}

TEST_F(ServerCorrectionTest, ThreeSecondsCoverTheWholeCallFallBackIncluded) {
  // Under virtual time the clock moves with the runtime's timers, which is why the elapsed time
  // can be compared for exact equality with 3 s.
  runtime::Runtime rt{runtime::Runtime::Options{.virtual_time = true}};
  web_.script("POST", "/dictation/process", Answer::never());
  // The lambda is a coroutine that captures by reference, so it is kept in a named variable that
  // outlives each task made from it.
  const auto timed = [&]() -> runtime::Task<std::pair<bool, runtime::Duration>> {
    const auto start = runtime::now();
    // An empty outcome means the limit ran out; an error from the service would arrive as a
    // present value holding that error.
    const auto outcome = co_await server_format_timeout(request());
    co_return std::pair(!outcome.has_value(), runtime::now() - start);
  };
  auto [timed_out, took] = rt.block_on(timed());
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(took, 3s);

  // Now the first request is answered and the second hangs, so the limit has to cut off the
  // fall-back as well.
  web_.script("POST", "/dictation/process", Answer::json(404, ""));
  web_.script("POST", "/dictation/format", Answer::never());
  std::tie(timed_out, took) = rt.block_on(timed());
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(took, 3s);
}

}  // namespace
}  // namespace quillo::dictation
