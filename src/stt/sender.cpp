// The audio sender: the writing half of one speech session.
#include <algorithm>
#include <chrono>

#include "log/log.hpp"
#include "stt/stt.hpp"

namespace quillo::stt {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// How far the audio sent may run ahead of real time, and how long the sender waits for the
// session's close signal after "Terminate".
constexpr std::uint64_t max_lead_ms = 2000;
constexpr auto close_signal_wait = 3s;

std::uint64_t whole_ms_since(runtime::TimePoint start) {
  const auto elapsed = std::chrono::duration_cast<milliseconds>(runtime::now() - start).count();
  return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

void log_chunk(std::uint32_t chunks_sent, std::size_t frame_size, std::uint64_t bytes_sent) {
  if (chunks_sent <= 3) {
    log::info(log::target::stt, "WS sent chunk #{}: {} bytes (total: {} bytes)", chunks_sent, frame_size,
              bytes_sent);
  } else if (chunks_sent % 20 == 0) {
    log::debug(log::target::stt, "WS sent chunk #{}: {} bytes (total: {} bytes)", chunks_sent, frame_size,
               bytes_sent);
  }
}

// The audio not yet sent and the figures of what was.
struct Outgoing {
  std::uint64_t min_chunk;
  std::uint64_t target_chunk;
  std::uint64_t bytes_per_second;
  std::vector<std::uint8_t> pending;
  std::uint32_t chunks_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t audio_ms_sent = 0;
  std::optional<runtime::TimePoint> first_send;
  bool first_audio = true;

  explicit Outgoing(const SenderOptions& options)
      : min_chunk(options.chunks.min_chunk),
        target_chunk(options.chunks.target_chunk),
        bytes_per_second(std::uint64_t{options.sample_rate} * 2) {
    // Room for two frames, so the steady state never regrows it.
    pending.reserve(static_cast<std::size_t>(2 * target_chunk));
  }

  void add(const audio::AudioChunk& chunk) {
    if (first_audio) {
      log::info(log::target::stt, "WS sender: first audio received ({} bytes)", chunk.size());
      first_audio = false;
    }
    pending.insert(pending.end(), chunk.begin(), chunk.end());
  }

  // Frames are cut from the front; what they took is removed once, by `drop_taken`.
  bool has_frame(std::size_t taken) const { return pending.size() - taken >= target_chunk; }
  std::vector<std::uint8_t> take_frame(std::size_t& taken) const {
    const auto frame_begin = pending.begin() + static_cast<std::ptrdiff_t>(taken);
    taken += static_cast<std::size_t>(target_chunk);
    return std::vector<std::uint8_t>(frame_begin, frame_begin + static_cast<std::ptrdiff_t>(target_chunk));
  }
  void drop_taken(std::size_t taken) {
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
  }

  // Counts a frame sent; the time to wait before the next one. Pacing: a backlog goes out at once
  // until it is 2 s ahead of real time, then the frames follow at the speed of real time.
  std::optional<milliseconds> frame_sent() {
    bytes_sent += target_chunk;
    ++chunks_sent;
    log_chunk(chunks_sent, static_cast<std::size_t>(target_chunk), bytes_sent);
    if (!first_send) first_send = runtime::now();
    audio_ms_sent += target_chunk * 1000 / bytes_per_second;
    const std::uint64_t elapsed = whole_ms_since(*first_send);
    if (audio_ms_sent <= elapsed + max_lead_ms) return std::nullopt;
    return milliseconds(audio_ms_sent - elapsed - max_lead_ms);
  }

  // The audio left once the input has ended: at least 100 ms long, padded with silence; nullopt
  // when there is none.
  std::optional<std::vector<std::uint8_t>> last_frame() {
    log::info(log::target::stt, "WS sender: audio done, flushing {} bytes", pending.size());
    if (pending.empty()) return std::nullopt;
    if (pending.size() < min_chunk) pending.resize(static_cast<std::size_t>(min_chunk), 0);
    bytes_sent += pending.size();
    return std::move(pending);
  }
};

}  // namespace

runtime::Task<void> ws_sender_task(std::unique_ptr<FrameSink> sink,
                                   runtime::Receiver<audio::AudioChunk> audio_rx, SenderLinks links,
                                   SenderOptions options) {
  log::info(log::target::stt, "WS sender task started (min_chunk={}, target_chunk={})",
            options.chunks.min_chunk, options.chunks.target_chunk);
  Outgoing out(options);
  bool streaming = true;
  while (streaming) {
    auto chunk = co_await audio_rx.recv();
    if (!chunk) break;  // every audio sender is gone
    out.add(*chunk);
    std::size_t taken = 0;
    while (out.has_frame(taken)) {
      std::vector<std::uint8_t> frame = out.take_frame(taken);
      if (!co_await sink->send_binary(std::move(frame))) {
        log::warn(log::target::stt, "WS sender: send failed, breaking");
        streaming = false;
        break;
      }
      if (const auto lead = out.frame_sent()) co_await runtime::sleep_for(*lead);
    }
    out.drop_taken(taken);
  }

  if (auto last = out.last_frame()) co_await sink->send_binary(std::move(*last));
  log::info(log::target::stt, "WS sender: audio done \u2014 {} chunks, {} bytes total", out.chunks_sent,
            out.bytes_sent);

  // The instant and the flag are set before the write: the service's answer to "ForceEndpoint" can
  // reach the receiver before this task resumes from the write, and its final must count as the
  // endpoint's. A failed write clears the flag again (no final can follow a message never sent).
  std::move(links.force_endpoint_instant).send(runtime::now());
  links.force_endpoint_sent->store(true);
  if (!co_await sink->send_text(std::string(force_endpoint_message))) links.force_endpoint_sent->store(false);
  co_await sink->send_text(std::string(terminate_message));
  log::info(log::target::stt, "WS sender: terminate sent, waiting for close signal");

  // A dropped close signal counts as fired.
  if (co_await runtime::timeout(close_signal_wait, links.close_signal.wait())) {
    log::info(log::target::stt, "WS sender: close signal received, sending Close frame");
  } else {
    log::info(log::target::stt, "WS sender: close signal timeout, sending Close frame anyway");
  }
  co_await sink->send_close();
  log::info(log::target::stt, "WS sender: Close frame sent, task ending");
}

}  // namespace quillo::stt
