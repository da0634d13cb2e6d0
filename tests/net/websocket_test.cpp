/*
 * Runs the WebSocket client against scripted local servers and checks both what the client reports
 * and what the server recorded. Most tests build a runtime and a server double, drive a coroutine
 * through `block_on`, then inspect the result on the test thread. The fullest exchange goes
 * through `converse`, which connects, splits the socket and runs `send_all` and `receive_all` as
 * two tasks whose outcome is gathered in a `Received`. Where a test reads one connection's frames,
 * it waits for that connection to end first, so the record is complete.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "net/net.hpp"
#include "runtime/runtime.hpp"
#include "support/speech_double.hpp"
#include "support/test_ca.hpp"
#include "support/web_double.hpp"

namespace quillo::net {
namespace {

using namespace std::chrono_literals;
using test::SpeechDouble;
using test::SpeechScript;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Takes ints so that call sites need no casts; each value is narrowed to one byte, so 255 stays
// 255 but 256 would become 0. An empty list gives an empty vector, which stands for an empty
// frame.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

WsSettings trusting(const std::string& root_pem) {
  WsSettings settings;
  settings.tls.extra_root_pem = {root_pem};
  return settings;
}

// `close_code` stays empty unless a Close arrived, which tells an orderly close from a broken
// connection. `error` can be set in both cases, and also when the connect itself failed.
struct Received {
  std::vector<std::string> texts;
  std::optional<std::uint16_t> close_code;
  std::string close_reason;
  std::optional<WsError> error;
};

runtime::Task<void> send_all(WsSender sender) {
  // The third frame is empty on purpose: the script waits for three binary frames, so a client
  // that dropped empty ones would never get its first text.
  for (auto frame : {bytes({0, 1, 2}), bytes({255, 0}), bytes({})}) {
    // A failed send ends the task without the final text, and the failure itself is not reported
    // here.
    if (!co_await sender.send_binary(frame)) co_return;
  }
  co_await sender.send_text(R"({"type": "Terminate"})");
}

runtime::Task<Received> receive_all(WsReceiver receiver) {
  Received got;
  for (;;) {
    auto message = co_await receiver.receive();
    if (!message) {
      got.error = message.error();
      co_return got;
    }
    if (message->kind == WsMessage::Kind::close) {
      got.close_code = message->close_code;
      got.close_reason = message->close_reason;
      // After the Close, the half reports the connection closed.
      auto after = co_await receiver.receive();
      // If this receive yielded another message, `error` would stay empty and the caller's
      // `has_value` assertion would fail.
      if (!after) got.error = after.error();
      co_return got;
    }
    got.texts.push_back(message->text);
  }
}

// The parameters are taken by value so that they live in the coroutine frame across each
// suspension.
runtime::Task<Received> converse(std::string url, WsSettings settings) {
  auto ws = co_await WebSocket::connect(std::move(url), std::move(settings));
  if (!ws) {
    Received failed;
    failed.error = ws.error();
    co_return failed;
  }
  auto [sender, receiver] = std::move(*ws).split();
  auto* rt = runtime::Runtime::current();
  // Both tasks are spawned before either is joined, so sending and receiving overlap. The Turn
  // text can arrive while the sender is still working towards its last message.
  auto sending = rt->spawn(send_all(std::move(sender)));
  auto receiving = rt->spawn(receive_all(std::move(receiver)));
  co_await sending.join();
  co_return (co_await receiving.join()).value();
}

TEST(WebSocketClient, SplitHalvesTalkAtOnceAndSeeTheServersClose) {
  runtime::Runtime rt;
  SpeechDouble speech;
  // Each wait ties a server reply to client progress: Turn follows the third binary frame,
  // Termination follows the client's Terminate text, and only then comes the close with 3005.
  speech.set_script(SpeechScript()
                        .wait_for_binary(3)
                        .send_text(R"({"type":"Turn","transcript":"hello"})")
                        .wait_for_text("Terminate")
                        .send_text(R"({"type":"Termination"})")
                        .close(3005, "session over"));

  Received got = rt.block_on(converse(speech.url() + "/v3/ws?sample_rate=16000&token=abc", {}));
  EXPECT_THAT(got.texts, ElementsAre(R"({"type":"Turn","transcript":"hello"})", R"({"type":"Termination"})"));
  EXPECT_EQ(got.close_code, 3005);
  EXPECT_EQ(got.close_reason, "session over");
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->kind, WsErrorKind::closed);

  auto conn = speech.wait_for_end(0, 5s);
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(conn->path(), "/v3/ws");
  EXPECT_EQ(conn->query(), "sample_rate=16000&token=abc");
  EXPECT_THAT(conn->binary_frames, ElementsAre(bytes({0, 1, 2}), bytes({255, 0}), bytes({})));
  EXPECT_THAT(conn->text_messages, ElementsAre(R"({"type": "Terminate"})"));
  // The opening handshake carries the standard headers only.
  std::vector<std::string> names;
  for (const auto& h : conn->headers) names.push_back(h.name);
  // The match ignores order but is exact, so one additional header, such as User-Agent, fails the
  // test.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                                     "Sec-WebSocket-Version"));
}

TEST(WebSocketClient, ClientCloseCarriesCodeAndReason) {
  runtime::Runtime rt;
  SpeechDouble speech;
  auto closed = rt.block_on([](std::string url) -> runtime::Task<std::expected<void, WsError>> {
    auto ws = co_await WebSocket::connect(url);
    if (!ws) co_return std::unexpected(ws.error());
    co_await ws->send_text("hi");
    co_return co_await ws->close(1000, "bye");
  }(speech.url() + "/"));
  EXPECT_TRUE(closed.has_value()) << closed.error().to_string();
  auto conn = speech.wait_for_end(0, 5s);
  ASSERT_TRUE(conn.has_value());
  EXPECT_THAT(conn->text_messages, ElementsAre("hi"));
  EXPECT_EQ(conn->client_close_code, 1000);
  EXPECT_EQ(conn->client_close_reason, "bye");
}

TEST(WebSocketClient, TlsIsVerifiedLikeHttp) {
  runtime::Runtime rt;
  test::TestCa ca;
  SpeechDouble speech({.tls = ca.issue({"localhost"})});
  speech.set_script(SpeechScript().send_text("ready").close(1000));
  auto connect_and_read = [](std::string url,
                             WsSettings settings) -> runtime::Task<std::expected<std::string, WsError>> {
    auto ws = co_await WebSocket::connect(url, settings);
    if (!ws) co_return std::unexpected(ws.error());
    auto message = co_await ws->receive();
    if (!message) co_return std::unexpected(message.error());
    co_return message->text;
  };
  auto trusted = rt.block_on(connect_and_read(speech.url() + "/", trusting(ca.root_pem())));
  ASSERT_TRUE(trusted.has_value()) << trusted.error().to_string();
  EXPECT_EQ(*trusted, "ready");

  // Same server and URL as before; only the extra root is absent, so the differing result comes
  // from certificate verification.
  auto untrusted = rt.block_on(connect_and_read(speech.url() + "/", {}));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind, WsErrorKind::connect);
  EXPECT_THAT(untrusted.error().to_string(), ::testing::HasSubstr("certificate verify failed"));
  EXPECT_EQ(speech.connections().size(), 1u) << "the refused one never reached the handshake";
}

TEST(WebSocketClient, ConnectFailuresNameNoUrl) {
  runtime::Runtime rt;
  test::WebDouble silent;  // accepts TCP, never answers the handshake
  silent.script("GET", "/v3/ws", test::Answer::never());
  WsSettings limited;
  // The 200 ms limit is checked against a loose 2 s bound below, leaving room for a slow machine
  // while still proving that the wait was cut short.
  limited.connect_timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto timed_out = rt.block_on(
      WebSocket::connect("ws://127.0.0.1:" + std::to_string(silent.port()) + "/v3/ws?token=s3cret", limited));
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, WsErrorKind::timed_out);
  EXPECT_LT(waited, 2s);

  // The URL outlives its server: `gone` is destroyed at the end of the block, so the connect finds
  // no listener at that port.
  std::string gone_url;
  {
    SpeechDouble gone;
    gone_url = gone.url() + "/v3/ws?token=s3cret";
  }
  auto refused = rt.block_on(WebSocket::connect(gone_url));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, WsErrorKind::connect);
  EXPECT_THAT(refused.error().to_string(), ::testing::Not(::testing::HasSubstr("s3cret")));

  // An unsupported scheme is reported as a `connect` error, the same kind as a refused connection.
  auto bad = rt.block_on(WebSocket::connect("http://127.0.0.1/"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, WsErrorKind::connect);
}

TEST(WebSocketClient, AbortingAPendingReceiveShutsTheConnection) {
  runtime::Runtime rt;
  SpeechDouble speech;  // records only, never sends
  auto ws = rt.block_on(WebSocket::connect(speech.url() + "/"));
  ASSERT_TRUE(ws.has_value());
  // `sender` stays alive until the end of the test, so the connection's end must come from
  // aborting the receiver, not from dropping both halves.
  auto [sender, receiver] = std::move(*ws).split();
  // The receiver is passed as a parameter, not captured: the lambda object is gone after this
  // statement, while the parameter lives on in the coroutine frame.
  auto waiting =
      rt.spawn([](WsReceiver r) -> runtime::Task<void> { co_await r.receive(); }(std::move(receiver)));
  // Gives the task time to reach its `receive`, so that the abort meets a pending read and not a
  // task that has yet to start.
  std::this_thread::sleep_for(50ms);
  waiting.abort();
  EXPECT_EQ(waiting.wait().error().kind, runtime::TaskError::aborted);
  EXPECT_TRUE(speech.wait_for_end(0, 5s).has_value()) << "the server saw the connection go";
  // The surviving half must report the closed connection as an error, and the check below confirms
  // that the text never reached the server.
  auto late = rt.block_on(sender.send_text("late"));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, WsErrorKind::closed);
  EXPECT_THAT(speech.connections()[0].text_messages, IsEmpty());
}

}  // namespace
}  // namespace quillo::net
