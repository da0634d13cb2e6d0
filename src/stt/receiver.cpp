// The turn receiver: the reading half of one speech session.
#include <fmt/core.h>

#include "log/log.hpp"
#include "stt/stt.hpp"
#include "text/text.hpp"

namespace quillo::stt {
namespace {

constexpr std::size_t max_logged_message_bytes = 200;

// The first bytes of a message for the debug log, never cut inside a character.
std::string_view logged_message(std::string_view text) {
  return text::truncate_at_char_boundary(text, max_logged_message_bytes);
}

void fire_endpoint_signal(std::span<const SttEvent> events, const std::atomic<bool>& force_endpoint_sent,
                          std::optional<runtime::OneshotSender<runtime::TimePoint>>& endpoint_final_signal) {
  for (const SttEvent& event : events) {
    if (!event.is<SttEvent::Final>() || !endpoint_final_signal || !force_endpoint_sent.load()) continue;
    std::move(*endpoint_final_signal).send(runtime::now());
    endpoint_final_signal.reset();
  }
}

}  // namespace

runtime::Task<void> ws_receive_task(
    std::unique_ptr<FrameSource> source, std::shared_ptr<std::atomic<bool>> force_endpoint_sent,
    runtime::Sender<SttEvent> events,
    std::optional<runtime::OneshotSender<runtime::TimePoint>> endpoint_final_signal) {
  log::info(log::target::stt, "WS receive task started");
  for (;;) {
    auto message = co_await source->receive();
    if (!message) {
      // The stream ended (after the service's Close, or shut by us): nothing more to tell.
      if (message.error().kind == net::WsErrorKind::closed) co_return;
      // Built before the co_await: g++ 12 mishandles converted temporaries inside one.
      SttEvent event = SttEvent::Error{message.error().to_string()};
      co_await events.send(std::move(event));
      co_return;
    }
    switch (message->kind) {
      case net::WsMessage::Kind::binary:
        continue;
      case net::WsMessage::Kind::close: {
        SttEvent event = SttEvent::SessionEnd{};
        if (message->close_code) {
          const std::string closed = fmt::format("WebSocket closed: code={}, reason={}", *message->close_code,
                                                 message->close_reason);
          log::info(log::target::stt, "{}", closed);
          if (*message->close_code != 1000) event = SttEvent::Error{closed};
        }
        co_await events.send(std::move(event));
        co_return;
      }
      case net::WsMessage::Kind::text:
        break;
    }
    if constexpr (log::enabled(log::Level::debug)) {
      log::debug(log::target::stt, "WS recv: {}", logged_message(message->text));
    }
    MessageEvents out = message_events(message->text);
    fire_endpoint_signal(out.view(), *force_endpoint_sent, endpoint_final_signal);
    for (SttEvent& event : out.view()) {
      // Waits for room: an event is never dropped for a full channel. A closed one means the
      // session is gone.
      if (!co_await events.send(std::move(event))) co_return;
    }
  }
}

}  // namespace quillo::stt
