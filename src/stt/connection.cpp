// The streaming connection: provider check, URL, WebSocket, and the two tasks of a session.
#include <fmt/core.h>

#include "log/log.hpp"
#include "stt/stt.hpp"

namespace quillo::stt {
namespace {

// Puts the socket's writing half behind the interface the sender task uses. The reason for a
// failed write is dropped here, as the task only asks whether the message went out.
class WsFrameSink final : public FrameSink {
 public:
  explicit WsFrameSink(net::WsSender sender) : sender_(std::move(sender)) {}
  // The bytes are taken by value, so the coroutine owns them until they are handed to the socket,
  // whatever the caller does while it is suspended.
  runtime::Task<bool> send_binary(std::vector<std::uint8_t> bytes) override {
    co_return (co_await sender_.send_binary(std::move(bytes))).has_value();
  }
  runtime::Task<bool> send_text(std::string text) override {
    co_return (co_await sender_.send_text(std::move(text))).has_value();
  }
  runtime::Task<bool> send_close() override {
    // Code 0 is "no status": the Close frame carries neither code nor reason.
    co_return (co_await sender_.close(0)).has_value();
  }

 private:
  net::WsSender sender_;
};

// Passes errors on whole, unlike the sink: the receive task ends quietly on the kind `closed` and
// reports any other error's text as an event.
class WsFrameSource final : public FrameSource {
 public:
  explicit WsFrameSource(net::WsReceiver receiver) : receiver_(std::move(receiver)) {}
  runtime::Task<std::expected<net::WsMessage, net::WsError>> receive() override {
    co_return co_await receiver_.receive();
  }

 private:
  net::WsReceiver receiver_;
};

}  // namespace

std::unique_ptr<FrameSink> make_frame_sink(net::WsSender sender) {
  return std::make_unique<WsFrameSink>(std::move(sender));
}
std::unique_ptr<FrameSource> make_frame_source(net::WsReceiver receiver) {
  return std::make_unique<WsFrameSource>(std::move(receiver));
}

// 16-bit mono is two bytes a sample, so 100 ms is rate * 2 / 10 and 200 ms is rate * 400 / 1000:
// 3200 and 6400 bytes at 16000 Hz. The rate is widened before the multiplication, which could
// overflow 32 bits. It must not be zero, because the sender's pacing divides by the bytes per
// second.
ChunkSizes chunk_sizes(std::uint32_t sample_rate) {
  return ChunkSizes{sample_rate / 5u, std::uint64_t{sample_rate} * 400 / 1000};
}

// Each step that can return an error comes before the channels and tasks are made, so a failed
// connection leaves no task running.
runtime::Task<std::expected<SttConnection, std::string>> connect_streaming(
    std::string ws_url, std::string provider, std::vector<std::string> keyterms,
    context::DictationContext context, std::string language, std::string mode, std::uint32_t sample_rate) {
  if (provider != "assemblyai") co_return std::unexpected(fmt::format("Unknown provider: {}", provider));

  const std::string url = add_transcription_prompt(
      merge_keyterms_into_ws_url(ws_url, keyterms, context.context_terms), language, mode, context.app_name);

  // The query carries the service's credential: the log shows scheme, host and path only.
  log::info(log::target::stt, "STT: connecting to {} (provider={})", loggable_ws_url(url), provider);
  // A co_await without a time limit here; the caller's own limit has to cover it.
  auto socket =
      co_await net::WebSocket::connect(url, net::WsSettings{.max_message_bytes = max_service_message_bytes});
  if (!socket)
    co_return std::unexpected(fmt::format("WebSocket connection failed: {}", socket.error().to_string()));
  log::info(log::target::stt, "STT: WebSocket connected (provider={})", provider);
  // Each half goes to one task, so reading and writing do not wait for each other.
  auto [write_half, read_half] = std::move(*socket).split();

  auto [audio_tx, audio_rx] = runtime::channel<audio::AudioChunk>(audio_channel_capacity);
  auto [event_tx, event_rx] = runtime::channel<SttEvent>(event_channel_capacity);
  auto [close_tx, close_rx] = runtime::signal();
  // Two one-time instants, one filled by each task: the sender's for "ForceEndpoint" going out,
  // the receiver's for the first Final after it. Together they give the service's answering time.
  auto [force_endpoint_tx, force_endpoint_rx] = runtime::oneshot<runtime::TimePoint>();
  auto [endpoint_final_tx, endpoint_final_rx] = runtime::oneshot<runtime::TimePoint>();
  // Shared by both tasks and the returned handle, since dropping the handle detaches the tasks and
  // they may outlive it.
  auto force_endpoint_sent = std::make_shared<std::atomic<bool>>(false);

  // The current run time is dereferenced unchecked, so this has to run on one.
  runtime::Runtime& rt = *runtime::Runtime::current();
  // The flag is copied into both tasks and moved only into the handle at the end; moving it
  // earlier would leave the later users with null.
  auto sender_task =
      rt.spawn(ws_sender_task(make_frame_sink(std::move(write_half)), std::move(audio_rx),
                              SenderLinks{
                                  .close_signal = std::move(close_rx),
                                  .force_endpoint_instant = std::move(force_endpoint_tx),
                                  .force_endpoint_sent = force_endpoint_sent,
                              },
                              SenderOptions{.chunks = chunk_sizes(sample_rate), .sample_rate = sample_rate}));
  // The receiver task holds the only sending end of the event channel, so the channel closes
  // when that task ends.
  auto receiver_task = rt.spawn(ws_receive_task(make_frame_source(std::move(read_half)), force_endpoint_sent,
                                                std::move(event_tx), std::move(endpoint_final_tx)));

  // The handle gets the only audio sender, so the caller alone decides when the audio ends.
  // Dropping the whole handle also winds the session down: the sender flushes and sends its
  // closing messages, and the dropped close signal counts as fired, which spares the 3 s wait.
  co_return SttConnection{
      .audio_tx = std::move(audio_tx),
      .event_rx = std::move(event_rx),
      .sender_task = std::move(sender_task),
      .receiver_task = std::move(receiver_task),
      .close_signal = std::move(close_tx),
      .force_endpoint_instant = std::move(force_endpoint_rx),
      .endpoint_final_signal = std::move(endpoint_final_rx),
      .force_endpoint_sent = std::move(force_endpoint_sent),
  };
}

}  // namespace quillo::stt
