// The speech pass of one case: the recording's PCM goes out on a connection of its own, and the
// turns that come back are collected, deduplicated and assembled into the case's final text.
#include <cstring>

#include <fmt/core.h>

#include "benchmark/benchmark.hpp"
#include "benchmark/file_bytes.hpp"
#include "runtime/select.hpp"
#include "stt/stt.hpp"
#include "text/text.hpp"

namespace quillo::benchmark {

namespace {

using namespace std::chrono_literals;

// Both sizes assume 32000 bytes of PCM a second, the 16000 Hz passed to connect_streaming times
// two bytes a sample: 6400 / 32000 = 0.2 s.
constexpr std::size_t chunk_bytes = 6400;         // 200 ms
constexpr std::size_t silence_bytes = 32000;      // 1 s
// Reaching this limit is not an error: collect_turns then returns what it has committed so far.
constexpr runtime::Duration collect_limit = 30s;  // the whole collection loop
constexpr runtime::Duration connect_limit = 30s;
constexpr runtime::Duration audio_task_limit = 5s;
constexpr runtime::Duration sender_task_limit = 5s;
constexpr runtime::Duration unformatted_hold = 300ms;

// The error value serves as an errno number, so a missing file reads "Read: No such file or
// directory (os error 2)".
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) {
    return std::unexpected(
        fmt::format("Read: {} (os error {})", std::strerror(bytes.error()), bytes.error()));
  }
  return std::move(*bytes);
}

std::string cut_trace(std::string_view text) {
  return std::string(text::truncate_at_char_boundary(text, 80));
}

struct PendingTurn {
  std::string text;
  stt::TurnMeta meta;
};

// The collection state of one case.
struct Collector {
  FinalTextState state;
  // turns and texts grow together in commit, so the same index in both belongs to the same turn.
  std::vector<stt::TurnMeta> turns;
  std::vector<std::string> texts;
  // Key of the turn handled last; while it is unset, the first final compares as different and is
  // kept.
  std::optional<std::string> last_final_key;
  // Set and cleared together with pending_deadline; one without the other would break the timed
  // commit in collect_turns.
  std::optional<PendingTurn> pending;
  std::optional<runtime::TimePoint> pending_deadline;

  // Does no duplicate check of its own; the caller decides. The text is copied into texts because
  // the pipeline simulation still needs it.
  void commit(std::string text, stt::TurnMeta meta) {
    turns.push_back(std::move(meta));
    texts.push_back(text);
    simulate_final_pipeline(text, state);
  }
  // Recording the key here makes a Final that arrives after the hold, with the same key, count as
  // a repeat instead of a second turn.
  void commit_pending() {
    if (!pending) return;
    auto turn = std::move(*pending);
    pending.reset();
    pending_deadline.reset();
    // Has to come before the next line, which moves the text away.
    last_final_key = spoken_commands::final_turn_key(turn.text);
    commit(std::move(turn.text), std::move(turn.meta));
  }
  void drop_pending() {
    pending.reset();
    pending_deadline.reset();
  }
};

void trace_line(const StreamOptions& options, std::string_view line) {
  if (options.debug && options.console) options.console->write(line);
}

// One event into the collection; true when it ends the collection. A final turn replaces a pending
// unformatted one and is kept unless it repeats the last; an unformatted final waits a moment for
// its formatted one; an error, the session's figures and its end commit what is pending.
bool take_event(Collector& c, stt::SttEvent& event, const StreamOptions& options,
                std::optional<std::string>& failure) {
  bool done = false;
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, stt::SttEvent::Partial>) {
          trace_line(options, fmt::format("  [debug] Partial: {}\n", cut_trace(e.text)));
        } else if constexpr (std::is_same_v<E, stt::SttEvent::Final>) {
          trace_line(options, fmt::format("  [debug] Final: {}\n", cut_trace(e.text)));
          // Comes before the empty check, so a Final without text also discards the pending turn.
          c.drop_pending();
          if (e.text.empty()) return;
          std::string key = spoken_commands::final_turn_key(e.text);
          // Compares with the preceding turn only: finals with keys A, A, B, A commit A, B, A.
          if (key != c.last_final_key) c.commit(std::move(e.text), std::move(e.meta));
          c.last_final_key = std::move(key);
        } else if constexpr (std::is_same_v<E, stt::SttEvent::UnformattedFinal>) {
          trace_line(options, fmt::format("  [debug] UnformattedFinal: {}\n", cut_trace(e.text)));
          if (e.text.empty()) return;
          // A newer unformatted final overwrites the one still waiting and starts the 300 ms
          // again.
          c.pending = PendingTurn{std::move(e.text), std::move(e.meta)};
          c.pending_deadline = runtime::now() + unformatted_hold;
        } else if constexpr (std::is_same_v<E, stt::SttEvent::Error>) {
          trace_line(options, fmt::format("  [debug] Error: {}\n", e.message));
          c.commit_pending();
          // Checked after commit_pending, so a turn that was still waiting counts as a result.
          // With any text collected, the error merely ends the collection and the case goes on as
          // a success.
          if (c.state.final_text.empty() && c.texts.empty()) failure = "STT error: " + e.message;
          done = true;
        } else if constexpr (std::is_same_v<E, stt::SttEvent::SessionMeta>) {
          trace_line(options, "  [debug] SessionMeta\n");
          c.commit_pending();
          done = true;
        } else {
          trace_line(options, "  [debug] SessionEnd\n");
          c.commit_pending();
          done = true;
        }
      },
      event.value);
  return done;
}

std::string join(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ' ';
    out += texts[i];
  }
  return out;
}

}  // namespace

// Finds the first "data" marker and skips its four letters and the four size bytes after it: a
// marker at offset 36 gives 44. The result can lie past the end of the file, so the caller has to
// compare it with the size.
std::size_t pcm_start(std::string_view file) {
  // Keeps the unsigned subtraction in the loop bound from wrapping round on files shorter than
  // four bytes.
  if (file.size() > 4) {
    for (std::size_t i = 0; i < file.size() - 4; ++i) {
      if (file.compare(i, 4, "data") == 0) return i + 8;
    }
  }
  return 44;
}

// Takes the PCM by value because the task outlives the call that spawns it; the byte pointer below
// points into this frame's own copy. Chunks go out as fast as the channel takes them, without
// pacing to real time.
runtime::Task<void> send_case_audio(std::string pcm, runtime::Sender<audio::AudioChunk> audio_tx) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(pcm.data());
  for (std::size_t at = 0; at < pcm.size(); at += chunk_bytes) {
    // The last chunk may be shorter: 15000 bytes go out as 6400, 6400 and 2200.
    std::size_t n = std::min(chunk_bytes, pcm.size() - at);
    audio::AudioChunk chunk(std::span(bytes + at, n));
    if (!co_await audio_tx.send(std::move(chunk))) break;
  }
  // The silence follows even when the PCM is empty or the loop broke off; the result of this send
  // is ignored.
  const std::vector<std::uint8_t> zeros(silence_bytes, 0);
  audio::AudioChunk silence(zeros);
  co_await audio_tx.send(std::move(silence));
  // The sender goes with this frame, which tells the connection that the audio has ended.
}

// Keeps references to the receiver and the options, so both must outlive the task;
// stream_case_audio awaits it in place.
runtime::Task<CollectedTurns> collect_turns(runtime::Receiver<stt::SttEvent>& events,
                                            const StreamOptions& options) {
  // Fixed once before the loop, so arriving events do not extend it.
  const runtime::TimePoint give_up = runtime::now() + collect_limit;
  Collector c;
  // The three waits of every pass; when several are ready, the select picks one at random.
  runtime::Select<std::optional<stt::SttEvent>, runtime::Unit, runtime::Unit> waits(
      options.random ? options.random : runtime::random_source(), [&events] { return events.recv(); },
      [&c]() -> runtime::Task<runtime::Unit> {
        if (c.pending_deadline) {
          co_await runtime::sleep_until(*c.pending_deadline);
        } else {
          // With nothing pending, a wait of a year stands in for one that never becomes ready.
          co_await runtime::sleep_for(std::chrono::hours(24 * 365));
        }
        co_return runtime::Unit{};
      },
      [give_up]() -> runtime::Task<runtime::Unit> {
        co_await runtime::sleep_until(give_up);
        co_return runtime::Unit{};
      });
  std::optional<std::string> failure;
  bool done = false;
  while (!done) {
    auto ready = co_await waits.next();
    if (ready.index() == 1) {
      // A deadline result kept from an earlier pass may be stale.
      if (c.pending_deadline && runtime::now() >= *c.pending_deadline) c.commit_pending();
      continue;
    }
    if (ready.index() == 2) {
      // On the time limit, as on a closed channel below, a turn still on hold is discarded and no
      // failure is set, unlike an end reported by an event.
      c.drop_pending();
      break;
    }
    std::optional<stt::SttEvent> event = std::move(std::get<0>(ready));
    if (!event) {
      trace_line(options, "  [debug] Channel closed\n");
      c.drop_pending();
      break;
    }
    done = take_event(c, *event, options, failure);
  }

  CollectedTurns out;
  out.final_text = std::move(c.state.final_text);
  out.turns = std::move(c.turns);
  out.texts = std::move(c.texts);
  out.error = std::move(failure);
  co_return out;
}

// Reads the file, connects, sends the audio in a task of its own while the turns are collected,
// then shuts the connection down in order. The parameters are taken by value so that they live in
// the coroutine's frame across its waits.
runtime::Task<std::expected<CaseTranscript, std::string>> stream_case_audio(
    std::filesystem::path recording, std::shared_ptr<const stt::TokenResponse> token, std::string language,
    StreamOptions options) {
  auto* rt = runtime::Runtime::current();
  auto trace = [&](std::string_view line) {
    if (options.debug && options.console) options.console->write(line);
  };
  // Network work is in flight for the whole call: on virtual time the clock waits for it.
  runtime::IoGuard io_guard;

  auto read_job = [recording] { return read_whole_file(recording); };
  auto file = co_await rt->spawn_blocking(std::move(read_job));
  if (!file) co_return std::unexpected(file.error());
  const std::size_t start = pcm_start(*file);
  // A 20-byte file without a marker gets start 44 and fails here. A start equal to the size
  // passes, and then only the silence is sent.
  if (start > file->size()) {
    co_return std::unexpected(fmt::format("Read: no audio data ({} bytes)", file->size()));
  }
  std::string pcm = file->substr(start);
  file->clear();

  // Arguments as locals: g++ 12 mishandles temporaries with destructors inside co_await.
  std::string connect_language = language.empty() ? std::string("en") : language;
  auto connect =
      stt::connect_streaming(token->ws_url, token->provider, std::vector<std::string>{},
                             context::DictationContext{}, std::move(connect_language), "dictation", 16000);
  // The result has two layers: the outer one is empty on a timeout, the inner one holds the
  // connection or its error text.
  auto connected = co_await runtime::timeout(connect_limit, std::move(connect));
  if (!connected) {
    co_return std::unexpected(
        std::string("connect_streaming: WebSocket connection failed: timed out after 30 s"));
  }
  if (!*connected) co_return std::unexpected("connect_streaming: " + connected->error());
  stt::SttConnection conn = std::move(**connected);

  // Taken after the connection is up, so reading the file and connecting do not count towards the
  // latency.
  const runtime::TimePoint started = runtime::now();
  // Kept for the trace line, since the next statement moves the PCM away.
  const std::size_t pcm_size = pcm.size();
  auto audio_task = rt->spawn(send_case_audio(std::move(pcm), std::move(conn.audio_tx)));
  // 32 bytes make a millisecond: 64000 bytes are shown as 2000ms.
  trace(fmt::format("  [debug] PCM: {} bytes ({:.0f}ms), sending to AAI...\n", pcm_size,
                    static_cast<double>(pcm_size) / 32.0));

  // Waits up to 5 s for the sending to finish, then aborts it, so a stuck send cannot hold up the
  // case.
  auto wait_for_audio_task = [&]() -> runtime::Task<void> {
    auto joined = co_await runtime::timeout(audio_task_limit, audio_task.join());
    if (!joined) audio_task.abort();
  };

  CollectedTurns c = co_await collect_turns(conn.event_rx, options);
  if (c.error) {
    co_await wait_for_audio_task();
    co_return std::unexpected(std::move(*c.error));
  }
  co_await wait_for_audio_task();
  // The close signal goes out only after the audio task has ended. The connection's sender task
  // then gets up to 5 s to finish before the receiver task is aborted.
  std::move(conn.close_signal).send();
  co_await runtime::timeout(sender_task_limit, conn.sender_task.join());
  conn.receiver_task.abort();
  co_await runtime::sleep_for(150ms);

  CaseTranscript out;
  out.final_text = std::move(c.final_text);
  // The committed turns as they came, joined by single spaces; final_text is what the pipeline
  // simulation made of them.
  out.stt_text = join(c.texts);
  // Read before the next line moves the turns out.
  out.turn_count = c.turns.size();
  out.turns = std::move(c.turns);
  // Runs up to this point, so it includes the shutdown waits and the 150 ms sleep above, not just
  // the time to the last turn.
  out.stt_latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(runtime::now() - started).count());
  co_return out;
}

}  // namespace quillo::benchmark
