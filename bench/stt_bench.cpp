// The speech client's hot paths: reading a turn message into its events, the receiver task
// passing them on, and the sender cutting capture chunks into frames.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <deque>
#include <string>

#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "stt/stt.hpp"

namespace {

using namespace quillo;

// The sender logs a few lines per session; keep them off the benchmark's output.
const bool quiet = [] {
  // This runs while the file's globals are initialised, ahead of the benchmark loops; the returned
  // bool only gives the call a variable to hang on.
  log::set_stdout_enabled(false);
  return true;
}();

// A formatted final turn of 20 words, as the speech service sends one.
std::string twenty_word_turn() {
  // The loop below indexes this table up to 19, so it must keep at least 20 entries.
  static const char* words[] = {"So",   "the",      "quarterly", "numbers", "look",  "better", "than",
                                "we",   "expected", "and",       "I",       "think", "we",     "should",
                                "send", "the",      "summary",   "to",      "Maria", "today."};
  std::string list;
  for (int i = 0; i < 20; ++i) {
    if (i > 0) list += ',';
    // Doubled braces come out as single ones, as fmt reads a single brace as a placeholder. The
    // confidence is "0." followed by 80 + i, so word 0 gets 0.80 and word 19 gets 0.99; a 21st
    // word would give 0.100, a drop instead of a rise.
    list += fmt::format(R"({{"start":{},"end":{},"text":"{}","confidence":0.{},"word_is_final":true}})",
                        i * 320, i * 320 + 260, words[i], 80 + i);
  }
  // The transcript repeats the word table by hand, so a change to one has to be made in the other.
  return fmt::format(
      R"({{"turn_order":3,"turn_is_formatted":true,"end_of_turn":true,"transcript":"So the quarterly numbers look )"
      R"(better than we expected and I think we should send the summary to Maria today.","end_of_turn_confidence":)"
      R"(0.91,"words":[{}],"utterance":"","language_code":"en","type":"Turn"}})",
      list);
}

void BM_TurnMessageEvents(benchmark::State& state) {
  const std::string message = twenty_word_turn();
  // The message is built once outside the loop; the events are destroyed inside it, so freeing
  // them counts towards the time per turn.
  for (auto _ : state) {
    auto events = stt::message_events(message);
    benchmark::DoNotOptimize(events);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TurnMessageEvents);

// A turn message with `members` members that the reader ignores, each to be told apart from
// all the others.
std::string turn_with_ignored_members(std::int64_t members) {
  std::string text = R"({"type":"Turn")";
  // Each member brings its own leading comma, which works because "type" always precedes it: two
  // members give {"type":"Turn","extra_0":0,"extra_1":1}, and none gives {"type":"Turn"}.
  for (std::int64_t i = 0; i < members; ++i) text += fmt::format(R"(,"extra_{}":{})", i, i);
  return text + "}";
}

void BM_TurnIgnoredMembers(benchmark::State& state) {
  const std::string message = turn_with_ignored_members(state.range(0));
  for (auto _ : state) {
    auto turn = stt::parse_assembly_ai_turn(message);
    benchmark::DoNotOptimize(turn);
  }
  // The member count is the N that the oN fit uses. The sizes grow fourfold, so linear reading
  // shows as about four times the time per step.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TurnIgnoredMembers)
    ->Arg(2000)
    ->Arg(8000)
    ->Arg(32000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_StripSpeakerLabels(benchmark::State& state) {
  std::string transcript;
  // Each repeat is 18 bytes, so the largest run strips a transcript of 2,880,000 bytes. N counts
  // repeats, not bytes, which differ only by that constant factor.
  for (std::int64_t i = 0; i < state.range(0); ++i) transcript += "[Speaker: A] word ";
  for (auto _ : state) {
    auto stripped = stt::strip_speaker_labels(transcript);
    benchmark::DoNotOptimize(stripped);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_StripSpeakerLabels)
    ->Arg(10000)
    ->Arg(40000)
    ->Arg(160000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// Hands out the same text message `count` times, then ends the stream.
class RepeatingSource final : public stt::FrameSource {
 public:
  RepeatingSource(std::string text, std::size_t count) : count_(count) {
    message_.kind = net::WsMessage::Kind::text;
    message_.text = std::move(text);
  }
  runtime::Task<std::expected<net::WsMessage, net::WsError>> receive() override {
    // Testing for zero before the decrement keeps the unsigned count from wrapping, and any
    // further call gets the same error. With a count of 1000, call 1001 is the first to see it.
    if (count_ == 0) co_return std::unexpected(net::WsError{net::WsErrorKind::closed, "connection closed"});
    --count_;
    // The member is copied, not moved, since the next call needs it again; that copy is part of
    // the measured time per turn.
    co_return message_;
  }

 private:
  net::WsMessage message_;
  std::size_t count_;
};

// Both arguments are taken by value, so the coroutine owns them across its suspensions and the
// caller can reuse its message for the next batch.
runtime::Task<std::size_t> receive_all(std::string message, std::size_t count) {
  auto [tx, rx] = runtime::channel<stt::SttEvent>(stt::event_channel_capacity);
  // The receiver runs as its own task because the channel is bounded: events have to be taken out
  // while it is still putting them in. It is given the sender itself, so no usable one stays here
  // to hold the channel open after the task ends.
  auto task = runtime::Runtime::current()->spawn(
      stt::ws_receive_task(std::make_unique<RepeatingSource>(std::move(message), count),
                           std::make_shared<std::atomic<bool>>(false), std::move(tx), std::nullopt));
  std::size_t received = 0;
  while (auto event = co_await rx.recv()) {
    benchmark::DoNotOptimize(*event);
    ++received;
  }
  // Joined only after the channel is drained; waiting here first could block both sides once the
  // channel is full.
  co_await task.join();
  co_return received;
}

// The whole receiver: message, parse, events, channel, consumer (one run-time thread).
void BM_ReceiverTaskPerTurn(benchmark::State& state) {
  constexpr std::size_t batch = 1000;
  const std::string message = twenty_word_turn();
  runtime::Runtime rt{runtime::Runtime::Options{.virtual_time = true}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(rt.block_on(receive_all(message, batch)));
  }
  // One iteration is a batch of 1000 turns, so the item rate is per turn while the printed time is
  // per batch.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_ReceiverTaskPerTurn)->Unit(benchmark::kMicrosecond)->UseRealTime();

class NullSink final : public stt::FrameSink {
 public:
  runtime::Task<bool> send_binary(std::vector<std::uint8_t> bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    co_return true;
  }
  runtime::Task<bool> send_text(std::string) override { co_return true; }
  runtime::Task<bool> send_close() override { co_return true; }
};

runtime::Task<void> feed(runtime::Sender<audio::AudioChunk> tx, audio::AudioChunk chunk, std::size_t count) {
  // The coroutine owns tx, so the sending end goes away once the last chunk is sent and the
  // coroutine finishes.
  for (std::size_t i = 0; i < count; ++i) co_await tx.send(chunk);
}

// One minute of 16 kHz capture in 960-byte chunks through the sender. Virtual time: the pacing
// sleeps cost nothing, so this measures the framing itself.
runtime::Task<void> send_minute(std::size_t chunks) {
  auto [tx, rx] = runtime::channel<audio::AudioChunk>(stt::audio_channel_capacity);
  auto [close_tx, close_rx] = runtime::signal();
  // Raised before the sender task exists, so the task starts with its close signal already given;
  // nothing later in this coroutine would give it.
  std::move(close_tx).send();
  // The receiving half is never read, but it lives in this coroutine until both tasks are joined.
  auto [instant_tx, instant_rx] = runtime::oneshot<runtime::TimePoint>();
  auto* rt = runtime::Runtime::current();
  auto producer =
      rt->spawn(feed(std::move(tx), audio::AudioChunk(std::vector<std::uint8_t>(960, 7)), chunks));
  auto sender = rt->spawn(
      stt::ws_sender_task(std::make_unique<NullSink>(), std::move(rx),
                          stt::SenderLinks{.close_signal = std::move(close_rx),
                                           .force_endpoint_instant = std::move(instant_tx),
                                           .force_endpoint_sent = std::make_shared<std::atomic<bool>>(false)},
                          stt::SenderOptions{.chunks = stt::chunk_sizes(16000), .sample_rate = 16000}));
  // Both tasks are already running at this point, so the producer can finish even when the chunks
  // outnumber the channel's places. Joining both keeps work from one iteration out of the next.
  co_await producer.join();
  co_await sender.join();
}

void BM_SenderFraming(benchmark::State& state) {
  constexpr std::size_t chunks = 1000;  // 60 s of audio
  runtime::Runtime rt{runtime::Runtime::Options{.virtual_time = true}};
  for (auto _ : state) rt.block_on(send_minute(chunks));
  // The 960 must match the chunk size in send_minute; 1000 chunks make 960,000 bytes per
  // iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunks * 960));
}
BENCHMARK(BM_SenderFraming)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
