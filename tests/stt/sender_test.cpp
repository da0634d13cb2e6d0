#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "stt/stt.hpp"

namespace quillo::stt {
namespace {

using namespace std::chrono_literals;
using runtime::TimePoint;

// What the sender wrote, with the run time's clock at each write.
struct Written {
  enum class Kind { binary, text, close } kind;
  std::vector<std::uint8_t> bytes;
  std::string text;
  TimePoint at;
};

struct SinkRecord {
  std::vector<Written> written;
  int binary_failures_from = -1;  // the index of the first binary send that fails, -1 for none
  bool text_fails = false;
  int binary_sends = 0;
};

class RecordingSink final : public FrameSink {
 public:
  explicit RecordingSink(std::shared_ptr<SinkRecord> record) : record_(std::move(record)) {}
  runtime::Task<bool> send_binary(std::vector<std::uint8_t> bytes) override {
    const int index = record_->binary_sends++;
    if (record_->binary_failures_from >= 0 && index >= record_->binary_failures_from) co_return false;
    record_->written.push_back({Written::Kind::binary, std::move(bytes), {}, runtime::now()});
    co_return true;
  }
  runtime::Task<bool> send_text(std::string text) override {
    if (record_->text_fails) co_return false;
    record_->written.push_back({Written::Kind::text, {}, std::move(text), runtime::now()});
    co_return true;
  }
  runtime::Task<bool> send_close() override {
    record_->written.push_back({Written::Kind::close, {}, {}, runtime::now()});
    co_return true;
  }

 private:
  std::shared_ptr<SinkRecord> record_;
};

enum class CloseSignal { fired_early, dropped, never };

struct SenderRun {
  std::vector<Written> written;
  TimePoint started;
  std::optional<TimePoint> force_endpoint_instant;
  bool force_endpoint_sent = false;
};

audio::AudioChunk chunk_of(std::size_t size, std::uint8_t fill = 0x11) {
  return audio::AudioChunk(std::vector<std::uint8_t>(size, fill));
}

// Runs the sender over audio already queued (and then ended) at 16 kHz.
runtime::Task<SenderRun> run_sender(std::vector<audio::AudioChunk> chunks, std::shared_ptr<SinkRecord> record,
                                    CloseSignal close) {
  SenderRun run;
  run.started = runtime::now();
  std::optional<runtime::Receiver<audio::AudioChunk>> audio_rx;
  {
    auto [tx, rx] = runtime::channel<audio::AudioChunk>(audio_channel_capacity);
    for (auto& chunk : chunks) EXPECT_TRUE(tx.try_send(std::move(chunk)).has_value());
    audio_rx.emplace(std::move(rx));
  }  // the audio ends once the queued chunks are read
  auto [close_tx, close_rx] = runtime::signal();
  std::optional<runtime::SignalSender> kept;
  if (close == CloseSignal::fired_early) std::move(close_tx).send();
  if (close == CloseSignal::never) kept.emplace(std::move(close_tx));
  if (close == CloseSignal::dropped) runtime::SignalSender gone(std::move(close_tx));
  auto [instant_tx, instant_rx] = runtime::oneshot<TimePoint>();
  auto flag = std::make_shared<std::atomic<bool>>(false);

  auto task = runtime::Runtime::current()->spawn(
      ws_sender_task(std::make_unique<RecordingSink>(record), std::move(*audio_rx),
                     SenderLinks{.close_signal = std::move(close_rx),
                                 .force_endpoint_instant = std::move(instant_tx),
                                 .force_endpoint_sent = flag},
                     SenderOptions{.chunks = chunk_sizes(16000), .sample_rate = 16000}));
  co_await task.join();
  run.written = record->written;
  run.force_endpoint_instant = co_await instant_rx.wait();
  run.force_endpoint_sent = flag->load();
  co_return run;
}

SenderRun run_on_virtual_time(std::vector<audio::AudioChunk> chunks,
                              CloseSignal close = CloseSignal::fired_early,
                              std::shared_ptr<SinkRecord> record = std::make_shared<SinkRecord>()) {
  runtime::Runtime rt{runtime::Runtime::Options{.virtual_time = true}};
  return rt.block_on(run_sender(std::move(chunks), std::move(record), close));
}

std::vector<std::size_t> binary_sizes(const std::vector<Written>& written) {
  std::vector<std::size_t> sizes;
  for (const auto& w : written) {
    if (w.kind == Written::Kind::binary) sizes.push_back(w.bytes.size());
  }
  return sizes;
}

std::vector<std::string> tail_after_audio(const std::vector<Written>& written) {
  std::vector<std::string> out;
  for (const auto& w : written) {
    if (w.kind == Written::Kind::text) out.push_back(w.text);
    if (w.kind == Written::Kind::close) out.push_back("<close>");
  }
  return out;
}

std::vector<std::string> messages(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) out.push_back(r.message);
  return out;
}

TEST(ChunkSizes, HundredAndTwoHundredMillisecondsOfAudio) {
  EXPECT_EQ(chunk_sizes(16000), (ChunkSizes{3200, 6400}));
  EXPECT_EQ(chunk_sizes(22050), (ChunkSizes{4410, 8820}));
  EXPECT_EQ(chunk_sizes(44100), (ChunkSizes{8820, 17640}));
  EXPECT_EQ(chunk_sizes(48000), (ChunkSizes{9600, 19200}));
}

TEST(AudioSender, FramesTheAudioAndPadsOnlyAShortRemainder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> chunk_sizes;
    std::vector<std::size_t> frames;
    std::size_t zero_tail;  // zero bytes at the end of the last frame
  };
  const Case cases[] = {
      {"no audio at all", {}, {}, 0},
      {"1,000 bytes are padded to 3,200", {1000}, {3200}, 2200},
      {"5,000 bytes go out unpadded", {5000}, {5000}, 0},
      {"960-byte chunks: seven make the first frame", std::vector<std::size_t>(7, 960), {6400, 3200}, 2880},
      {"exactly two frames leave nothing to flush", {12800}, {6400, 6400}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<audio::AudioChunk> chunks;
    for (auto size : c.chunk_sizes) chunks.push_back(chunk_of(size));
    const SenderRun run = run_on_virtual_time(std::move(chunks));
    EXPECT_EQ(binary_sizes(run.written), c.frames);
    if (!c.frames.empty()) {
      const auto& last = [&]() -> const Written& {
        for (auto it = run.written.rbegin(); it != run.written.rend(); ++it)
          if (it->kind == Written::Kind::binary) return *it;
        return run.written.front();
      }();
      const std::size_t audio_end = last.bytes.size() - c.zero_tail;
      EXPECT_TRUE(
          std::all_of(last.bytes.begin(), last.bytes.begin() + audio_end, [](auto b) { return b == 0x11; }));
      EXPECT_TRUE(
          std::all_of(last.bytes.begin() + audio_end, last.bytes.end(), [](auto b) { return b == 0; }));
    }
    EXPECT_THAT(tail_after_audio(run.written), ::testing::ElementsAre(R"({"type": "ForceEndpoint"})",
                                                                      R"({"type": "Terminate"})", "<close>"));
    EXPECT_TRUE(run.force_endpoint_sent);
    EXPECT_TRUE(run.force_endpoint_instant.has_value());
  }
}

TEST(AudioSender, LogsTheSessionAndTheFirstThreeChunks) {
  log::Capture capture;
  std::vector<audio::AudioChunk> chunks(25, chunk_of(6400));
  chunks.insert(chunks.begin(), chunk_of(960));
  run_on_virtual_time(std::move(chunks));
  // Chunks 20 and 40 are logged at debug level, below the logger's level.
  EXPECT_THAT(messages(capture),
              ::testing::ElementsAre("WS sender task started (min_chunk=3200, target_chunk=6400)",
                                     "WS sender: first audio received (960 bytes)",
                                     "WS sent chunk #1: 6400 bytes (total: 6400 bytes)",
                                     "WS sent chunk #2: 6400 bytes (total: 12800 bytes)",
                                     "WS sent chunk #3: 6400 bytes (total: 19200 bytes)",
                                     "WS sender: audio done, flushing 960 bytes",
                                     "WS sender: audio done \u2014 25 chunks, 163200 bytes total",
                                     "WS sender: terminate sent, waiting for close signal",
                                     "WS sender: close signal received, sending Close frame",
                                     "WS sender: Close frame sent, task ending"));
}

TEST(AudioSender, NoAudioStillEndsTheSession) {
  log::Capture capture;
  const SenderRun run = run_on_virtual_time({});
  EXPECT_TRUE(capture.contains(log::Level::info, "WS sender: audio done, flushing 0 bytes"));
  EXPECT_TRUE(capture.contains(log::Level::info, "WS sender: audio done \u2014 0 chunks, 0 bytes total"));
  EXPECT_EQ(capture.count_containing("first audio"), 0u);
  EXPECT_EQ(run.written.size(), 3u);
}

TEST(AudioSender, ABacklogGoesOutTwoSecondsAheadThenAtRealTime) {
  // 10 s of audio queued before the sender starts.
  const SenderRun run =
      run_on_virtual_time(std::vector<audio::AudioChunk>(50, chunk_of(6400)), CloseSignal::never);
  std::vector<std::int64_t> at_ms;
  for (const auto& w : run.written) {
    at_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(w.at - run.started).count());
  }
  ASSERT_EQ(run.written.size(), 53u);  // 50 frames, two texts, Close
  for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(at_ms[i], 0) << "frame " << i + 1;
  for (std::size_t i = 11; i < 50; ++i)
    EXPECT_EQ(at_ms[i], static_cast<std::int64_t>(i - 10) * 200) << "frame " << i + 1;
  // After the 50th frame the sender is still 200 ms ahead; then the texts; the Close frame
  // follows 3 s later, since the close signal is kept but never fired.
  EXPECT_EQ(at_ms[50], 8000);
  EXPECT_EQ(at_ms[51], 8000);
  EXPECT_EQ(at_ms[52], 11000);
  EXPECT_EQ(run.force_endpoint_instant, run.started + 8000ms);
}

TEST(AudioSender, CloseSignalEndsTheWait) {
  for (const CloseSignal close : {CloseSignal::fired_early, CloseSignal::dropped, CloseSignal::never}) {
    log::Capture capture;
    const SenderRun run = run_on_virtual_time({}, close);
    const bool timed_out = close == CloseSignal::never;
    EXPECT_EQ(capture.contains(log::Level::info, "WS sender: close signal received, sending Close frame"),
              !timed_out);
    EXPECT_EQ(
        capture.contains(log::Level::info, "WS sender: close signal timeout, sending Close frame anyway"),
        timed_out);
    EXPECT_EQ(run.written.back().at - run.written[1].at,
              timed_out ? runtime::Duration(3s) : runtime::Duration(0));
  }
}

TEST(AudioSender, AFailedSendStillRunsTheEndSequence) {
  auto record = std::make_shared<SinkRecord>();
  record->binary_failures_from = 1;  // the second frame fails
  log::Capture capture;
  const SenderRun run = run_on_virtual_time(std::vector<audio::AudioChunk>(3, chunk_of(6400)),
                                            CloseSignal::fired_early, record);
  EXPECT_TRUE(capture.contains(log::Level::warn, "WS sender: send failed, breaking"));
  // The third chunk is never read; the flush has nothing to send.
  EXPECT_TRUE(capture.contains(log::Level::info, "WS sender: audio done, flushing 0 bytes"));
  EXPECT_TRUE(capture.contains(log::Level::info, "WS sender: audio done \u2014 1 chunks, 6400 bytes total"));
  EXPECT_EQ(binary_sizes(run.written), std::vector<std::size_t>{6400});
  EXPECT_EQ(tail_after_audio(run.written).size(), 3u);
}

TEST(AudioSender, AFailedForceEndpointLeavesTheFlagUnset) {
  auto record = std::make_shared<SinkRecord>();
  record->text_fails = true;
  const SenderRun run = run_on_virtual_time({chunk_of(960)}, CloseSignal::fired_early, record);
  EXPECT_FALSE(run.force_endpoint_sent);
  EXPECT_EQ(tail_after_audio(run.written), std::vector<std::string>{"<close>"});
}

}  // namespace
}  // namespace quillo::stt
