/*
 * Posts problem reports to a scripted web double and compares the exact bytes, headers, result
 * text and log lines that come of it. A report travels either through the multipart command, which
 * can add a WAV recording, or through the plain JSON api_post, and both end at
 * /transcripts/report. A recording counts only once hold_recording has written its file and
 * registered the path in state().session_audio_files; the report command then looks the given
 * string up there. SetUp signs the account in, so a test about the signed-out case has to take the
 * token away first.
 */
#include "account/problem_reports.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "account/account_fixture.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"

namespace quillo::account {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Answer;

// Expected bodies are made by parsing and dumping this text with the same json functions, so they
// are compared with the compact form and its member order, not with this literal.
constexpr std::string_view report_json =
    R"({"sessionId":"s1","reason":"wrong words","entry":{"text":"héllo"}})";

class ProblemReportTest : public test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // Without a token both report commands answer "Not authenticated" before they look at a path
    // or send anything.
    state().account.replace_jwt("jwt-sentinel", app::SpeechTokenCache::keep);
  }

  // A held session recording, as the session writes it.
  std::string hold_recording(std::string session_id, std::string bytes) {
    const fs::path path = platform::temp_dir().value() / ("quillo-audio-" + session_id + ".wav");
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the path is registered. Binary mode keeps CR and LF as given.
    std::ofstream(path, std::ios::binary) << bytes;
    // session_id may be moved away only here, after the file name has been built from it.
    state().session_audio_files.hold(audio::SessionAudio{std::move(session_id), path});
    return path.string();
  }

  // Without a path, audioPath is still in the payload, as JSON null rather than as a missing
  // member.
  ipc::Result report(std::optional<std::string> audio_path) {
    json::OrderedJson payload = json::OrderedJson::object();
    payload["reportJson"] = json::parse_strict_ordered(report_json).value();
    payload["audioPath"] = audio_path ? json::OrderedJson(*audio_path) : json::OrderedJson(nullptr);
    return shell_->invoke("api_post_report_multipart", payload);
  }
  // Sends the same report as plain JSON. The endpoint is a parameter so that tests can also name
  // ones the command must refuse.
  ipc::Result post(std::string endpoint) {
    json::OrderedJson payload = json::OrderedJson::object();
    payload["endpoint"] = std::move(endpoint);
    payload["body"] = json::parse_strict_ordered(report_json).value();
    return shell_->invoke("api_post", payload);
  }

  // The multipart body the service must have read, from the boundary its Content-Type names.
  static std::string expected_form(const test::RecordedRequest& seen, std::optional<std::string> audio) {
    const std::string content_type = seen.header("Content-Type").value_or("");
    const std::string prefix = "multipart/form-data; boundary=";
    EXPECT_TRUE(content_type.starts_with(prefix)) << content_type;
    // The sender picks the boundary, so it has to be read back from the header. All text after
    // "boundary=" is taken as it stands: quotes or a further parameter there would make the body
    // comparison fail.
    const std::string boundary = content_type.substr(prefix.size());
    // The report part has no Content-Type of its own; the empty line ends its headers and the CR
    // LF after the JSON belongs to the next delimiter.
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"report\"\r\n\r\n" +
                       json::dump_compact(json::parse_strict_ordered(report_json).value()) + "\r\n";
    if (audio) {
      body += "--" + boundary +
              "\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"audio.wav\"\r\n"
              "Content-Type: audio/wav\r\n\r\n" +
              *audio + "\r\n";
    }
    // The last delimiter differs from the others by its trailing "--". With no audio it follows
    // the report part directly.
    return body + "--" + boundary + "--\r\n";
  }

  // Gives a failure the type of a command result, so that one comparison checks both that the call
  // failed and its whole text.
  static ipc::Result error(std::string text) { return std::unexpected(std::move(text)); }
};

// Sends one report without audio and one with it. The single scripted answer serves both requests.
TEST_F(ProblemReportTest, TheReportAloneOrWithTheHeldRecording) {
  web_.script("POST", "/transcripts/report", Answer::json(201, R"({"id":"r1","ok":true})"));
  EXPECT_EQ(report(std::nullopt),
            ipc::Result(json::parse_strict_ordered(R"({"id":"r1","ok":true})").value()));

  // Bytes a text conversion would change: NUL, CR LF, a lone CR and bytes above 0x7F.
  const std::string wav = std::string("RIFF\x24\0\0\0WAVE", 12) + std::string("\r\n\r\0\xff\xfe", 6) +
                          std::string(70'000, '\x80');
  // An older recording is held first, so the lookup below has to choose by session. The WAV is 12
  // + 6 + 70,000 = 70,018 bytes; the explicit lengths 12 and 6 keep the NUL bytes, which would
  // otherwise end the literals.
  hold_recording("s0", "older recording");
  hold_recording("s1", wav);
  json::OrderedJson asked = json::OrderedJson::object();
  asked["sessionId"] = "s1";
  // The path comes from the command that hands it out, so this also proves that its answer is
  // accepted unchanged by the report command.
  const auto path = shell_->invoke("get_session_audio", asked).value().get<std::string>();
  ASSERT_TRUE(report(path).has_value());

  const auto seen = web_.requests("POST", "/transcripts/report");
  // Stops the test here if a request is missing, since the lines below index both entries.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, expected_form(seen[0], std::nullopt));
  EXPECT_EQ(seen[1].body, expected_form(seen[1], wav));
  for (const auto& request : seen) EXPECT_EQ(request.header("Authorization"), "Bearer jwt-sentinel");
  // Both headers start with the same fixed prefix, which expected_form has checked, so a
  // difference can only lie in the boundary.
  EXPECT_NE(seen[0].header("Content-Type"), seen[1].header("Content-Type")) << "a boundary per request";
}

// A path is matched as a string against the held ones. Refused paths send nothing; for a held
// path, a missing file and an unreadable one end differently.
TEST_F(ProblemReportTest, OnlyAHeldRecordingIsReadAndSent) {
  const std::string held = hold_recording("s1", "RIFF held");
  // This file really exists and can be read, so its refusal is due to its not being held and not
  // to a failed open.
  const fs::path elsewhere = root_ / "home" / "other.wav";
  fs::create_directories(elsewhere.parent_path());
  std::ofstream(elsewhere, std::ios::binary) << "RIFF elsewhere";
  std::string upper = held;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  log::Capture capture;
  // The last three differ from the held path only by case, a trailing slash or the missing folder.
  // Any normalising before the comparison could let one of them through.
  for (const std::string& path :
       {elsewhere.string(), upper, held + "/", std::string("quillo-audio-s1.wav")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(report(path), error("Invalid audio path"));
    EXPECT_EQ(capture.count("Rejected unknown audio path: " + path), 1u);
  }
  // A path that could start a log line of its own is logged quoted.
  EXPECT_EQ(report(held + "\nERROR forged"), error("Invalid audio path"));
  // The line break shows up in the log as a backslash and an "n" inside quotes, so the record
  // stays one line.
  EXPECT_EQ(capture.count("Rejected unknown audio path: \"" + held + "\\nERROR forged\""), 1u);
  // Covers all five refused paths above: a bad path stops the whole report, it does not go out
  // without audio.
  EXPECT_TRUE(web_.requests().empty());

  // A held recording whose file is gone: the report goes alone.
  web_.script("POST", "/transcripts/report", Answer::json(200, "{}"));
  // Only the file goes; its entry among the held recordings stays, so the path still passes the
  // lookup and the missing file is what gets noticed.
  fs::remove(held);
  capture.clear();
  EXPECT_EQ(report(held), ipc::Result(json::OrderedJson::object()));
  EXPECT_TRUE(capture.contains(log::Level::warn,
                               "Report audio file not found: " + held + " — submitting without audio"));
  const auto seen = web_.requests("POST", "/transcripts/report");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, expected_form(seen[0], std::nullopt));

  // A held path that is no longer a readable file.
  fs::create_directories(held);
  // The held path is now a directory. Unlike a missing file, a read error ends the command instead
  // of sending the report alone.
  auto unreadable = report(held);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), "Failed to read audio file: Is a directory");
  // The one request is the earlier report without audio; the failed read added none.
  EXPECT_EQ(web_.requests("POST", "/transcripts/report").size(), 1u);
}

TEST_F(ProblemReportTest, SignedOutNothingIsLookedAtOrSent) {
  // Undoes the sign-in of SetUp.
  state().account.replace_jwt(std::nullopt, app::SpeechTokenCache::keep);
  log::Capture capture;
  // This path is not held, yet the answer is about the sign-in: the token is checked before the
  // path.
  EXPECT_EQ(report("/nowhere.wav"), error("Not authenticated"));
  EXPECT_EQ(post("/transcripts/report"), error("Not authenticated"));
  // The endpoint is checked first, signed out or not.
  for (const char* endpoint :
       {"/transcripts/report/", "/transcripts/report?x=1", "/Transcripts/report", "/me"}) {
    SCOPED_TRACE(endpoint);
    // The endpoint must match exactly. A trailing slash, a query, another case and a different
    // path are refused, and the answer differs from the one above because this check precedes the
    // token check.
    EXPECT_EQ(post(endpoint), error("Invalid endpoint"));
  }
  // An empty log also shows that the path lookup was never reached, as it would have logged the
  // rejected path.
  EXPECT_TRUE(capture.records().empty());
  EXPECT_TRUE(web_.requests().empty());
}

// Both commands must turn a service answer into the same result. A status from 400 up gives
// "status:text", where the text is the error member if that is a string, else "Request failed".
TEST_F(ProblemReportTest, AnswersTable) {
  struct Case {
    const char* name;
    Answer answer;
    ipc::Result result;
  };
  // The 399 row marks the edge: it counts as success and its body is passed on. A success body
  // that is empty or not JSON becomes {}, while a body that never completes gives the bare text
  // without a status.
  const Case cases[] = {
      {"429 with an error string", Answer::json(429, R"({"error":"Too many"})"), error("429:Too many")},
      {"409 error not a string", Answer::json(409, R"({"error":5})"), error("409:Request failed")},
      {"500 no JSON", Answer::text(500, "oops"), error("500:Request failed")},
      {"400 an array", Answer::json(400, R"(["error"])"), error("400:Request failed")},
      {"200 empty", Answer::text(200, ""), json::OrderedJson::object()},
      {"200 no JSON", Answer::text(200, "fine"), json::OrderedJson::object()},
      {"399 passes", Answer::json(399, "[1,2]"), json::parse_strict_ordered("[1,2]").value()},
      {"body cut short", Answer::head_then_stall(), error("Request failed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripted once per row and used by both calls below.
    web_.script("POST", "/transcripts/report", c.answer);
    EXPECT_EQ(report(std::nullopt), c.result);
    EXPECT_EQ(post("/transcripts/report"), c.result);
  }
  // Each round ends with post, so the last recorded request is the plain JSON one.
  const auto posted = web_.requests("POST", "/transcripts/report").back();
  EXPECT_EQ(posted.header("Content-Type"), "application/json");
  EXPECT_EQ(posted.header("Authorization"), "Bearer jwt-sentinel");
  EXPECT_EQ(posted.body, json::dump_compact(json::parse_strict_ordered(report_json).value()));
}

// Calls the functions directly to compare their texts: the multipart one adds the cause and the
// URL, the JSON one says only "Connection failed".
TEST_F(ProblemReportTest, ConnectionFailures) {
  auto [refused, shell] = launch("http://127.0.0.1:9");
  // The launched program has a state of its own, so it needs its own token to get as far as
  // connecting.
  refused->account.replace_jwt("jwt-sentinel", app::SpeechTokenCache::keep);
  const auto multipart = run(api_post_report_multipart(*refused, json::OrderedJson::object(), std::nullopt));
  ASSERT_FALSE(multipart.has_value());
  EXPECT_EQ(multipart.error(),
            "Connection failed: error sending request for url (http://127.0.0.1:9/transcripts/report)");
  const auto posted = run(api_post(*refused, "/transcripts/report", json::OrderedJson::object()));
  ASSERT_FALSE(posted.has_value());
  EXPECT_EQ(posted.error(), "Connection failed");

  // A silent service: the connection text at 30 s of virtual time.
  web_.script("POST", "/transcripts/report", Answer::never());
  // The state is passed as a parameter and not captured, because a coroutine frame keeps its
  // parameters but not the captures of its lambda.
  auto timed = run([](app::AppState& s) -> runtime::Task<std::pair<std::string, runtime::Duration>> {
    const auto start = runtime::now();
    auto result = co_await api_post_report_multipart(s, json::OrderedJson::object(), std::nullopt);
    co_return std::pair(result.error(), runtime::now() - start);
  }(state()));
  EXPECT_EQ(timed.first,
            "Connection failed: error sending request for url (" + web_.base_url() + "/transcripts/report)");
  // The window from 30 s to 30.1 s rules out both an early failure and a second wait.
  EXPECT_GE(timed.second, 30s);
  EXPECT_LT(timed.second, 30s + 100ms);
}

}  // namespace
}  // namespace quillo::account
