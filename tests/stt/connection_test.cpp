/*
 * Runs whole streaming speech-to-text sessions over a real WebSocket against a local scripted
 * double, then checks the events, the frames the double received and the log. Tests build their
 * own runtime and double, and where the double has to answer, its script is set before connecting.
 * Most go through run_session, which feeds audio, drops the audio sender, drains the events, fires
 * the close signal and joins both tasks, in that order. The slow-reader test drives the connection
 * itself because it has to delay its reads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "event_printer.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "stt/stt.hpp"
#include "support/speech_double.hpp"

namespace quillo::stt {
namespace {

using namespace std::chrono_literals;
using test::SpeechDouble;
using test::SpeechScript;
using Events = std::vector<SttEvent>;

// The speaker label must be gone from the resulting event, which carries just "Hello." The single
// word supplies the figures of the expected TurnMeta: one word from 0 to 400 ms with confidence
// 0.9.
const std::string final_turn =
    R"({"type":"Turn","end_of_turn":true,"turn_is_formatted":true,"transcript":"[Speaker: A] Hello.",)"
    R"("language_code":"en","words":[{"start":0,"end":400,"text":"Hello.","confidence":0.9}]})";
// Seconds here become whole milliseconds in the event: 12.34 gives 12340 and 15.0 gives 15000.
const std::string termination =
    R"({"type":"Termination","audio_duration_seconds":12.34,"session_duration_seconds":15.0})";

// What a session left behind. When connecting fails, error is set and the other members keep their
// defaults, so tests check error first.
struct Session {
  std::optional<std::string> error;
  Events events;
  bool force_endpoint_fired = false;
  // Both time points are taken once the tasks have been joined, and stay empty when the matching
  // signal was not sent.
  std::optional<runtime::TimePoint> force_endpoint_at;
  std::optional<runtime::TimePoint> endpoint_final_at;
};

// The defaults matter to the URL check: with "en", "command" and an empty context the request
// target reaches the service unchanged, so a test that wants added query parameters sets the
// context and mode itself.
struct SessionInput {
  std::string url;
  std::string provider = "assemblyai";
  context::DictationContext context;
  std::string language = "en";
  std::string mode = "command";
  std::size_t chunks = 48;  // of 960 bytes: 1.44 s at 16 kHz
  // Fire the close signal once this many events arrived (else once the channel closed).
  std::optional<std::size_t> close_after;
};

// One session as the dictation engine runs it: audio in, audio ended, events read, close
// signal, both tasks joined.
runtime::Task<Session> run_session(SessionInput in) {
  Session out;
  // Connecting reports failure as a value, not an exception, and the early return below leaves no
  // task to join.
  auto connected =
      co_await connect_streaming(in.url, in.provider, {}, in.context, in.language, in.mode, 16000);
  if (!connected) {
    out.error = connected.error();
    co_return out;
  }
  SttConnection conn = std::move(*connected);
  // Chunk i is filled with the byte i + 1, so values run from 1 to 48. Order is then visible in
  // the received bytes, and no audio byte can be mistaken for zero padding.
  for (std::size_t i = 0; i < in.chunks; ++i) {
    co_await conn.audio_tx.send(
        audio::AudioChunk(std::vector<std::uint8_t>(960, static_cast<std::uint8_t>(i + 1))));
  }
  { auto ended = std::move(conn.audio_tx); }
  // The block above moved the audio sender into a local that dies at its brace, which is how the
  // end of the audio is signalled. The close signal is held in an optional because it can be spent
  // just once, here in the loop or after it.
  std::optional<runtime::SignalSender> close_signal(std::move(conn.close_signal));
  while (auto event = co_await conn.event_rx.recv()) {
    out.events.push_back(std::move(*event));
    // An unset close_after never equals a size, so the signal then waits until after the loop.
    // With close_after = 1 it fires right after the first event.
    if (close_signal && in.close_after == out.events.size()) {
      std::move(*close_signal).send();
      // Moving from the contents leaves the optional engaged. Without the reset, the line after
      // the loop would send a second time.
      close_signal.reset();
    }
  }
  if (close_signal) std::move(*close_signal).send();
  // EXPECT is used since a fatal assertion expands to a plain return, which a coroutine may not
  // contain.
  EXPECT_TRUE((co_await conn.sender_task.join()).has_value());
  EXPECT_TRUE((co_await conn.receiver_task.join()).has_value());
  // Read after both joins, so neither task can still change the flag or the time points.
  out.force_endpoint_fired = conn.force_endpoint_sent->load();
  out.force_endpoint_at = conn.force_endpoint_instant.try_take();
  out.endpoint_final_at = conn.endpoint_final_signal.try_take();
  co_return out;
}

TEST(StreamingConnection, EndToEndAgainstTheSpeechDouble) {
  runtime::Runtime rt;
  SpeechDouble speech;
  // The waits tie the script to the client's progress: the final turn is held back until
  // ForceEndpoint arrives, and the Termination until Terminate arrives. A client that skipped
  // either message would not get the rest of the events.
  speech.set_script(SpeechScript()
                        .send_text(R"({"type":"Begin","id":"s1"})")
                        .wait_for_text("ForceEndpoint")
                        .send_text(final_turn)
                        .wait_for_text("Terminate")
                        .send_text(termination)
                        .close(1000));
  log::Capture capture;
  const Session session =
      rt.block_on(run_session({.url = speech.url() + "/v3/ws?sample_rate=16000&token=secret"}));
  ASSERT_FALSE(session.error.has_value()) << *session.error;

  // The largest word gap stays empty because one word has no neighbour, and the message gives no
  // turn order or end-of-turn confidence.
  TurnMeta meta;
  meta.words = {{0, 400, "Hello.", 0.9}};
  meta.word_count = 1;
  meta.avg_word_confidence = 0.9;
  // Begin yields the empty Partial. Of the two SessionEnd events, the first comes from the
  // Termination and the second from the close with code 1000.
  EXPECT_EQ(session.events,
            (Events{SttEvent::Partial{""}, SttEvent::Final{"Hello.", "en", meta},
                    SttEvent::SessionMeta{12340, 15000}, SttEvent::SessionEnd{}, SttEvent::SessionEnd{}}));
  EXPECT_TRUE(session.force_endpoint_fired);
  ASSERT_TRUE(session.force_endpoint_at && session.endpoint_final_at);
  // The final was released by ForceEndpoint, so its time cannot be the earlier one.
  EXPECT_LE(*session.force_endpoint_at, *session.endpoint_final_at);

  auto conn = speech.wait_for_end(0, 5s);
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(conn->target, "/v3/ws?sample_rate=16000&token=secret");  // no prompt for en and command
  // 48 chunks of 960 bytes make 46,080 bytes. Seven frames of 6,400 take 44,800 and leave 1,280,
  // which go out as an eighth frame.
  ASSERT_EQ(conn->binary_frames.size(), 8u);
  std::vector<std::uint8_t> sent;
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(conn->binary_frames[i].size(), i < 7 ? 6400u : 3200u) << "frame " << i;
    sent.insert(sent.end(), conn->binary_frames[i].begin(), conn->binary_frames[i].end());
  }
  std::vector<std::uint8_t> expected;
  for (std::size_t i = 0; i < 48; ++i) expected.insert(expected.end(), 960, static_cast<std::uint8_t>(i + 1));
  expected.resize(expected.size() + 1920, 0);  // 1,280 bytes of audio padded to 3,200
  EXPECT_EQ(sent, expected);
  EXPECT_THAT(conn->text_messages,
              ::testing::ElementsAre(R"({"type": "ForceEndpoint"})", R"({"type": "Terminate"})"));

  // The log shows scheme, host and path only: never the token in the query.
  EXPECT_TRUE(
      capture.contains(log::Level::info, "STT: connecting to ws://127.0.0.1/v3/ws (provider=assemblyai)"));
  EXPECT_TRUE(capture.contains(log::Level::info, "STT: WebSocket connected (provider=assemblyai)"));
  EXPECT_TRUE(capture.contains(log::Level::info, "WebSocket closed: code=1000, reason="));
  EXPECT_EQ(capture.count_containing("secret"), 0u);
}

// With no audio at all, Terminate must still be sent or the script would stall. The first event
// fires the close signal, so the client closes while the service keeps the connection open.
TEST(StreamingConnection, SendsTheUrlWithTermsAndPromptAndClosesWithoutACode) {
  runtime::Runtime rt;
  SpeechDouble speech;
  // The service never closes: the sender's Close frame ends the session.
  speech.set_script(SpeechScript().wait_for_text("Terminate").send_text(R"({"type":"Termination"})"));
  context::DictationContext context{.context_terms = {"Vezov"}, .app_name = "Slack"};
  const Session session = rt.block_on(run_session({.url = speech.url() + "/v3/ws?sample_rate=16000",
                                                   .context = context,
                                                   .mode = "dictation",
                                                   .chunks = 0,
                                                   .close_after = 1}));
  ASSERT_FALSE(session.error.has_value()) << *session.error;
  // The Termination's SessionEnd, then the answer to our Close, which carries no code.
  EXPECT_EQ(session.events, (Events{SttEvent::SessionEnd{}, SttEvent::SessionEnd{}}));
  // No Final arrived, so there was nothing to time.
  EXPECT_FALSE(session.endpoint_final_at.has_value());

  auto conn = speech.wait_for_end(0, 5s);
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(conn->client_close_code, 0);  // a Close frame without status code
  // Padding applies to a started frame; zero audio must not produce a frame of silence.
  EXPECT_TRUE(conn->binary_frames.empty());
  // The terms travel as a percent-encoded JSON array, where %5B%22 and %22%5D are the opening and
  // closing bracket with their quotes. In the prompt, + stands for a space and %0A for a line
  // break.
  EXPECT_THAT(conn->query(),
              ::testing::StartsWith("sample_rate=16000&keyterms_prompt=%5B%22Vezov%22%5D&prompt="
                                    "Transcribe+verbatim.+Rules%3A%0A"));
  EXPECT_THAT(conn->query(), ::testing::EndsWith("microphone.%0AUser+is+dictating+in+Slack."));
}

TEST(StreamingConnection, RefusesOtherProvidersBeforeConnecting) {
  runtime::Runtime rt;
  SpeechDouble speech;
  // The provider name is matched exactly: other capitals, a trailing space and an empty name are
  // all refused, before a log line is written or a socket opened.
  for (const char* provider : {"AssemblyAI", "assemblyai ", ""}) {
    log::Capture capture;
    const Session session = rt.block_on(run_session({.url = speech.url() + "/v3/ws", .provider = provider}));
    EXPECT_EQ(session.error, std::string("Unknown provider: ") + provider);
    EXPECT_TRUE(capture.records().empty());
  }
  EXPECT_TRUE(speech.connections().empty());
}

TEST(StreamingConnection, ConnectionFailuresAreReported) {
  runtime::Runtime rt;
  std::string refused;
  {
    // The double is destroyed at the end of this block, so the saved URL points at an endpoint
    // that has gone away.
    SpeechDouble gone;
    refused = gone.url() + "/v3/ws";
  }
  for (const std::string& url : {refused, std::string("https://127.0.0.1:1/v3/ws")}) {
    const Session session = rt.block_on(run_session({.url = url}));
    ASSERT_TRUE(session.error.has_value());
    // Comparing the prefix alone keeps the test independent of how the cause is worded.
    EXPECT_THAT(*session.error, ::testing::StartsWith("WebSocket connection failed: "));
  }
}

// A `ws_url` whose authority is more than a host and port names no server: it is refused before
// anything connects, whatever a lax reading of it would reach (here the double's own port).
TEST(StreamingConnection, AMalformedAddressIsRefusedBeforeConnecting) {
  runtime::Runtime rt;
  SpeechDouble speech;
  const std::string port = std::to_string(speech.port());
  struct Row {
    std::string url;
    const char* error;
  };
  // The rows put the double's real port into a bad authority: text glued to the port, text after a
  // complete IPv4 address, and an address in front of an @. A reader that stopped early could
  // still reach the double, which the last check would show.
  const Row rows[] = {
      {"ws://127.0.0.1:" + port + ".nip.example/v3/ws?sample_rate=16000",
       "WebSocket connection failed: invalid URL: invalid port"},
      {"ws://127.0.0.1.nip.example:" + port + "/v3/ws",
       "WebSocket connection failed: invalid URL: unexpected text after the host"},
      {"ws://[::1]@127.0.0.1:" + port + "/v3/ws",
       "WebSocket connection failed: invalid URL: user information is not allowed"},
  };
  for (const Row& row : rows) {
    // Context terms add query parameters to the URL, so the refusal is tested with and without
    // that step.
    for (const bool terms : {false, true}) {
      SCOPED_TRACE(row.url + (terms ? " with context terms" : ""));
      context::DictationContext context;
      if (terms) context.context_terms = {"Vezov"};
      const Session session = rt.block_on(run_session({.url = row.url, .context = context}));
      EXPECT_EQ(session.error, std::string(row.error));
    }
  }
  EXPECT_TRUE(speech.connections().empty());
}

TEST(StreamingConnection, ASlowReaderGetsEveryTurnInOrder) {
  runtime::Runtime rt;
  SpeechDouble speech;
  SpeechScript script;
  for (int i = 0; i < 100; ++i)
    script.send_text(R"({"type":"Turn","transcript":"turn )" + std::to_string(i) + R"("})");
  speech.set_script(script.close(1000));

  // The URL is a parameter and not a capture, so it lives in the coroutine's own frame and does
  // not depend on the lambda object.
  const Events events = rt.block_on([](std::string url) -> runtime::Task<Events> {
    auto conn = co_await connect_streaming(url, "assemblyai", {}, {}, "en", "command", 16000);
    Events got;
    if (!conn) co_return got;
    { auto ended = std::move(conn->audio_tx); }
    // Reads slowly at first, so the 64-event channel fills and the receiver has to wait.
    while (auto event = co_await conn->event_rx.recv()) {
      if (got.size() < 80) co_await runtime::sleep_for(2ms);
      got.push_back(std::move(*event));
    }
    std::move(conn->close_signal).send();
    co_await conn->sender_task.join();
    co_return got;
  }(speech.url() + "/v3/ws"));

  // Fatal on purpose, since the loop below indexes the list. The count is 100 turns plus the
  // SessionEnd from the close; a failed connection would give 0.
  ASSERT_EQ(events.size(), 101u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(events[i], (SttEvent::Partial{"turn " + std::to_string(i)})) << i;
  EXPECT_EQ(events[100], SttEvent::SessionEnd{});
}

TEST(StreamingConnection, AMessageBeyondTheReadLimitEndsTheSessionWithAnError) {
  runtime::Runtime rt;
  SpeechDouble speech;
  // The transcript alone is as long as the limit, so the JSON around it pushes the message over.
  std::string huge =
      R"({"type":"Turn","transcript":")" + std::string(max_service_message_bytes, 'a') + R"("})";
  speech.set_script(SpeechScript().send_text(R"({"type":"Turn","transcript":"before"})").send_text(huge));
  const Session session = rt.block_on(run_session({.url = speech.url() + "/v3/ws", .chunks = 0}));
  ASSERT_FALSE(session.error.has_value()) << *session.error;
  // The turn before the oversized message is still delivered, and no SessionEnd follows the error.
  EXPECT_EQ(session.events, (Events{SttEvent::Partial{"before"},
                                    SttEvent::Error{"message larger than " +
                                                    std::to_string(max_service_message_bytes) + " bytes"}}));
}

}  // namespace
}  // namespace quillo::stt
