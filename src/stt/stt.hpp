#pragma once
// The speech-to-text client: the speech token request, the streaming URL, the streaming
// connection and its two tasks, the audio sender and the turn receiver.
//
//   auto token = co_await stt::request_stt_token(api_url, jwt, "en", {}, {}, "dictation");
//   auto conn = co_await stt::connect_streaming(token->ws_url, token->provider, token->stt_keyterms,
//                                               context, "en", "dictation", 16000);
//   co_await conn->audio_tx.send(chunk);        // ... then drop every clone of audio_tx
//   while (auto event = co_await conn->event_rx.recv()) { ... }
//   std::move(conn->close_signal).send();
//
// Nothing here needs the shared application state: the benchmark program runs it on its own
// run time. Log lines go to the target "quillovoice_lib::stt"; the token and the speech URL's
// query are never logged.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio.hpp"
#include "context/context.hpp"
#include "net/net.hpp"
#include "runtime/runtime.hpp"
#include "stt/token_types.hpp"
#include "stt/turn_types.hpp"

namespace quillo::stt {

// ---------------------------------------------------------------------------------------------
// Speech token

// Decodes a token answer strictly: the four required members, the three optional ones (absent
// gives empty; null, a non-text element or a repeated key fails), an unsigned whole
// `expires_in`. Other members are ignored. The error says what was wrong.
std::expected<TokenResponse, std::string> parse_token_response(std::string_view body);

// POSTs to "{api_url}/stt/token" with the access token as a bearer token, on a new HTTP client
// with the default (verifying) settings. No time limit of its own, no log lines.
runtime::Task<std::expected<TokenResponse, TokenRequestError>> request_stt_token(
    std::string api_url, std::string access_token, std::string language, std::optional<std::string> provider,
    std::optional<std::string> speech_model, std::string mode);

// ---------------------------------------------------------------------------------------------
// Streaming URL

// Merges the context terms into the URL's `keyterms_prompt` (a JSON array of key terms).
// Without context terms the URL comes back unchanged; an unparseable URL too, with a warning.
std::string merge_keyterms_into_ws_url(std::string_view ws_url, std::span<const std::string> keyterms,
                                       std::span<const std::string> context_terms);

// Appends the `prompt` parameter with the transcription instructions, unless the language is
// "en", the mode is not "dictation" and there is no application name. An unparseable URL comes
// back unchanged.
std::string add_transcription_prompt(std::string_view url, std::string_view language, std::string_view mode,
                                     const std::optional<std::string>& app_name);

// The URL as the connect log shows it: scheme, host and path, cut to 80 bytes on a character
// boundary. Never the user information, the query or the fragment.
std::string loggable_ws_url(std::string_view url);

// ---------------------------------------------------------------------------------------------
// Streaming connection

// The audio frame sizes of a connection: 100 ms and 200 ms of 16-bit mono audio.
struct ChunkSizes {
  std::uint64_t min_chunk = 0;
  std::uint64_t target_chunk = 0;
  bool operator==(const ChunkSizes&) const = default;
};
ChunkSizes chunk_sizes(std::uint32_t sample_rate);

inline constexpr std::size_t audio_channel_capacity = 256;
inline constexpr std::size_t event_channel_capacity = 64;
// The largest message taken from the speech service. A turn with its words is a few KiB; a
// long hands-free turn stays far below this. A larger message ends the session with an error.
inline constexpr std::size_t max_service_message_bytes = 1024 * 1024;

// The handle of one streaming session. Its members are released in declaration order.
struct SttConnection {
  // Audio for the sender; the audio ends when every clone of this sender is gone.
  runtime::Sender<audio::AudioChunk> audio_tx;
  // The receiver's events; closes when the receiver task ends.
  runtime::Receiver<SttEvent> event_rx;
  // Dropping a handle detaches its task; abort() ends it.
  runtime::TaskHandle<void> sender_task;
  runtime::TaskHandle<void> receiver_task;
  // Fire (or drop) when done with the connection: the sender then sends the Close frame.
  runtime::SignalSender close_signal;
  // When "ForceEndpoint" went out.
  runtime::OneshotReceiver<runtime::TimePoint> force_endpoint_instant;
  // When the first Final after "ForceEndpoint" arrived.
  runtime::OneshotReceiver<runtime::TimePoint> endpoint_final_signal;
  std::shared_ptr<std::atomic<bool>> force_endpoint_sent;
};

// Checks the provider ("Unknown provider: {}"; only "assemblyai"), builds the URL, opens the
// WebSocket ("WebSocket connection failed: {}") and starts the sender and the receiver on the
// current run time. No time limit of its own: callers put one around it.
runtime::Task<std::expected<SttConnection, std::string>> connect_streaming(
    std::string ws_url, std::string provider, std::vector<std::string> keyterms,
    context::DictationContext context, std::string language, std::string mode, std::uint32_t sample_rate);

// ---------------------------------------------------------------------------------------------
// The two tasks of a connection, over the two halves of the socket. The halves are interfaces
// so that the benchmark and tests can run the tasks without a network.

// The writing half. Each call reports whether the message went out.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual runtime::Task<bool> send_binary(std::vector<std::uint8_t> bytes) = 0;
  virtual runtime::Task<bool> send_text(std::string text) = 0;
  // A Close frame without status code or reason.
  virtual runtime::Task<bool> send_close() = 0;
};

// The reading half: the next message, or an error whose kind `closed` means the stream ended.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual runtime::Task<std::expected<net::WsMessage, net::WsError>> receive() = 0;
};

std::unique_ptr<FrameSink> make_frame_sink(net::WsSender sender);
std::unique_ptr<FrameSource> make_frame_source(net::WsReceiver receiver);

// The messages the sender ends a session with (a blank after each colon).
inline constexpr std::string_view force_endpoint_message = R"({"type": "ForceEndpoint"})";
inline constexpr std::string_view terminate_message = R"({"type": "Terminate"})";

// The ends of the session's signals that the sender holds.
struct SenderLinks {
  // Fired (or dropped) when the session is done: the sender then sends the Close frame.
  runtime::SignalReceiver close_signal;
  // Gets the instant "ForceEndpoint" went out.
  runtime::OneshotSender<runtime::TimePoint> force_endpoint_instant;
  // Set while a "ForceEndpoint" has gone out; shared with the receiver.
  std::shared_ptr<std::atomic<bool>> force_endpoint_sent;
};

// How the sender cuts and paces the audio.
struct SenderOptions {
  ChunkSizes chunks;
  std::uint32_t sample_rate = 16000;
};

// Regroups the audio into frames of `target_chunk` bytes (the last one padded with silence to
// `min_chunk`), paced at most 2 s ahead of real time; at the end of the audio sends
// "ForceEndpoint" and "Terminate", waits up to 3 s for the close signal and sends the Close
// frame.
runtime::Task<void> ws_sender_task(std::unique_ptr<FrameSink> sink,
                                   runtime::Receiver<audio::AudioChunk> audio_rx, SenderLinks links,
                                   SenderOptions options);

// Turns the service's messages into events, in order, waiting for room on the channel rather
// than dropping any; ends at the service's Close, a read error, the end of the stream, or when
// the session drops the event receiver.
runtime::Task<void> ws_receive_task(
    std::unique_ptr<FrameSource> source, std::shared_ptr<std::atomic<bool>> force_endpoint_sent,
    runtime::Sender<SttEvent> events,
    std::optional<runtime::OneshotSender<runtime::TimePoint>> endpoint_final_signal);

// ---------------------------------------------------------------------------------------------
// Turn messages (the receiver's pure half)

// Reads one text message strictly (white space around the object allowed); the error says why.
std::expected<AssemblyAiTurn, std::string> parse_assembly_ai_turn(std::string_view text);

// Removes every "[Speaker:...]" label and the one space after it; an unclosed label stays.
std::string strip_speaker_labels(std::string_view text);

// The figures of a turn: copied confidence and order, the words, their mean confidence and the
// largest gap between neighbours.
TurnMeta turn_meta(const AssemblyAiTurn& turn);

// The events of one text message (at most two), in the order they are sent.
struct MessageEvents {
  SttEvent events[2];
  std::size_t count = 0;
  std::span<SttEvent> view() { return {events, count}; }
};
// Reads the message and chooses its events; an unreadable one gives Error "Unknown message
// format: {text}". Writes the Termination log line.
MessageEvents message_events(std::string_view text);

}  // namespace quillo::stt
