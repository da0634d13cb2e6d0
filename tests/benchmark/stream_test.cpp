/*
 * Follows a recording from a file on disk to a transcript: finding the PCM in a WAV file,
 * streaming it over a WebSocket to a speech double, and folding the returned events into turns.
 * The socket tests write a file into a temporary directory, point a token's URL at the double and
 * then compare the result and the bytes the double received. The turn-collection tests skip the
 * socket and feed timed events into a channel under virtual time, so limits of 300 ms and 30 s
 * cost no real waiting. The last test runs the whole benchmark with several cases at once, twice,
 * and expects equal results.
 */
#include <atomic>
#include <fstream>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "benchmark/benchmark.hpp"
#include "stt/stt.hpp"
#include "support/benchmark_services.hpp"
#include "support/speech_double.hpp"

namespace quillo::benchmark {
namespace {

using namespace std::chrono_literals;
using stt::SttEvent;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    // The counter keeps directories apart within one process, and the process id keeps them apart
    // between test processes running at once.
    static std::atomic<int> n{0};
    path =
        fs::temp_directory_path() / ("h33-stream-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    // A process that had the same id may have left a directory behind, so its files are cleared
    // before the new one is made.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path write(const std::string& name, const std::string& bytes) const {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller gets the path. Binary mode keeps the bytes as given.
    std::ofstream(path / name, std::ios::binary) << bytes;
    return path / name;
  }
};

std::string header44() {
  std::string h = "RIFF____WAVEfmt ";
  h += std::string(20, '\x01');
  h += "data____";
  return h;
}

// Joins the frames so that the checks don't depend on how the sender cut the audio into messages.
std::string concat(const std::vector<std::vector<std::uint8_t>>& frames) {
  std::string out;
  for (const auto& f : frames) out.append(f.begin(), f.end());
  return out;
}

// The provider can be changed to reach the error for an unknown one; the URL decides which double,
// if any, is contacted.
std::shared_ptr<const stt::TokenResponse> token_for(const std::string& ws_url,
                                                    std::string provider = "assemblyai") {
  return std::make_shared<const stt::TokenResponse>(
      stt::TokenResponse{.token = "t", .provider = std::move(provider), .ws_url = ws_url});
}

// Answers one formatted turn, in lockstep with the client: the turn is sent only after
// "ForceEndpoint" arrives, and the termination and close only after "Terminate". The text goes
// into the JSON unescaped, so it must hold no quotes or backslashes.
test::SpeechScript answer(const std::string& final_text) {
  return test::SpeechScript()
      .wait_for_text("ForceEndpoint")
      .send_text(R"({"type":"Turn","end_of_turn":true,"turn_is_formatted":true,"transcript":")" + final_text +
                 R"("})")
      .wait_for_text("Terminate")
      .send_text(R"({"type":"Termination","audio_duration_seconds":1.0})")
      .close(1000);
}

TEST(PcmStart, FindsTheFirstDataElse44) {
  EXPECT_EQ(pcm_start(header44() + "pcm"), 44u);
  // Without a "data" marker the result falls back to 44.
  EXPECT_EQ(pcm_start(std::string(60, 'x')), 44u);
  // "data" stands at offset 12, and its 4 bytes plus the 4 size bytes put the PCM at 20.
  EXPECT_EQ(pcm_start("RIFFxxxxLISTdata????abc" + std::string(40, 'd')), 20u);  // the earlier "data" wins
  // The fallback can lie past the end of the input, here 44 for 4 bytes, so a caller has to
  // compare it with the length.
  EXPECT_EQ(pcm_start("data"), 44u);  // searched only below length - 4
}

TEST(StreamCaseAudio, SendsThePcmAfterTheHeaderThenASecondOfSilence) {
  test::SpeechDouble speech;
  speech.set_script(answer("Hello world."));
  TempDir dir;
  std::string pcm = "#case:x#";
  // The values run from 1 to 200 and are never zero, so zero bytes in what the double received can
  // only be the silence that follows the PCM.
  for (int i = 0; i < 9000; ++i) pcm.push_back(static_cast<char>(1 + i % 200));
  auto wav = dir.write("x.wav", header44() + pcm);
  runtime::Runtime rt;
  // The URL already has a query: its token must survive, and a prompt parameter must be there too,
  // even with an empty language.
  auto result = rt.block_on(stream_case_audio(
      wav, token_for(speech.url() + "/v3/ws?sample_rate=16000&token=abc"), "", StreamOptions{}));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->final_text, "Hello world.");
  EXPECT_EQ(result->stt_text, "Hello world.");
  EXPECT_EQ(result->turn_count, 1u);
  // The frames are read only after the connection has ended, so that none is still on its way.
  auto conn = speech.wait_for_end(0, 10s);
  ASSERT_TRUE(conn.has_value());
  std::string sent = concat(conn->binary_frames);
  EXPECT_EQ(sent.substr(0, pcm.size()), pcm);
  // One second is 16000 samples of 2 bytes, or 32000 bytes. This is a lower bound; whatever
  // follows the PCM must still be all zeros.
  ASSERT_GE(sent.size(), pcm.size() + 32000);
  EXPECT_EQ(sent.find_first_not_of('\0', pcm.size()), std::string::npos);
  EXPECT_THAT(conn->text_messages, ::testing::Contains(HasSubstr("ForceEndpoint")));
  EXPECT_THAT(conn->text_messages, ::testing::Contains(HasSubstr("Terminate")));
  EXPECT_THAT(conn->query(), HasSubstr("token=abc"));
  EXPECT_THAT(conn->query(), HasSubstr("prompt="));
}

TEST(StreamCaseAudio, AnEmptyPcmSendsOnlySilenceAndAShortFileFailsWithoutConnecting) {
  test::SpeechDouble speech;
  speech.set_script(answer("Quiet."));
  TempDir dir;
  runtime::Runtime rt;
  // A file of exactly 44 bytes is valid: the PCM start equals the length, which leaves empty audio
  // rather than an error.
  auto empty = rt.block_on(stream_case_audio(dir.write("e.wav", header44()),
                                             token_for(speech.url() + "/v3/ws"), "", StreamOptions{}));
  ASSERT_TRUE(empty.has_value()) << empty.error();
  auto conn = speech.wait_for_end(0, 10s);
  ASSERT_TRUE(conn.has_value());
  std::string sent = concat(conn->binary_frames);
  EXPECT_GE(sent.size(), 32000u);
  EXPECT_EQ(sent.find_first_not_of('\0'), std::string::npos);

  // With 30 bytes the fallback start of 44 lies past the end, so the file is refused as having no
  // audio.
  auto short_file = dir.write("s.wav", std::string(30, 'R'));
  auto refused =
      rt.block_on(stream_case_audio(short_file, token_for(speech.url() + "/v3/ws"), "", StreamOptions{}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Read: no audio data (30 bytes)");

  auto missing = rt.block_on(
      stream_case_audio(dir.path / "missing.wav", token_for(speech.url() + "/v3/ws"), "", StreamOptions{}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Read: No such file or directory (os error 2)");

  auto other =
      rt.block_on(stream_case_audio(dir.write("o.wav", header44() + "pcm!"),
                                    token_for(speech.url() + "/v3/ws", "other"), "", StreamOptions{}));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), "connect_streaming: Unknown provider: other");
  // Only the first call reached the double: the short file, the missing file and the unknown
  // provider all fail before a connection is opened.
  EXPECT_EQ(speech.connections().size(), 1u);
}

// Feeds events into a channel at given virtual times and collects them.
struct Timed {
  // Offset from the common start, not from the previous event, so a script lists its times in
  // ascending order.
  int at_ms;
  SttEvent event;  // a default event (empty Partial) with close = true closes the channel instead
  bool close = false;
};

// Runs collect_turns over a script on a virtual-time run time of its own. Passing a console also
// turns the debug trace on, and `first_choice` is what the random source returns whatever it is
// asked.
CollectedTurns collect(std::vector<Timed> script, std::size_t first_choice = 0,
                       CapturingConsole* console = nullptr) {
  runtime::Runtime rt(runtime::Runtime::Options{.virtual_time = true});
  return rt.block_on([](std::vector<Timed> script, std::size_t first_choice,
                        CapturingConsole* console) -> runtime::Task<CollectedTurns> {
    auto [tx, rx] = runtime::channel<SttEvent>(64);
    auto start = runtime::now();
    // The feeder takes everything as parameters, not captures: parameters live in the coroutine's
    // frame, while captures would live in this lambda object, which can be gone while the spawned
    // task still sleeps.
    auto feeder = [](runtime::Sender<SttEvent> tx, std::vector<Timed> script,
                     runtime::TimePoint start) -> runtime::Task<void> {
      for (auto& t : script) {
        co_await runtime::sleep_until(start + std::chrono::milliseconds(t.at_ms));
        // Returning gives up the channel's only sender, which is what closes it for the collector.
        if (t.close) co_return;
        co_await tx.send(std::move(t.event));
      }
      // An hour is well past the 30 s limit, so a script without a close entry has to end through
      // an event or the timer, not through a closed channel.
      co_await runtime::sleep_for(std::chrono::hours(1));  // keeps the channel open
    };
    runtime::Runtime::current()->spawn(feeder(std::move(tx), std::move(script), start));
    StreamOptions options{.console = console,
                          .debug = console != nullptr,
                          .random = [first_choice](std::size_t) { return first_choice; }};
    co_return co_await collect_turns(rx, options);
  }(std::move(script), first_choice, console));
}

SttEvent final_(std::string text) { return SttEvent::Final{std::move(text), std::nullopt, {}}; }
SttEvent unformatted(std::string text) {
  return SttEvent::UnformattedFinal{std::move(text), std::nullopt, {}};
}
SttEvent end_() { return SttEvent::SessionEnd{}; }

TEST(CollectTurns, PrefersFormattedTurnsAndDropsRepeats) {
  struct Row {
    const char* name;
    std::vector<Timed> script;
    std::vector<std::string> committed;
    std::string final_text;
  };
  // An unformatted turn stays pending for 300 ms. A final at 200 ms replaces it; one at 350 ms
  // comes after the commit at 300 ms and is dropped, since it differs only in case and
  // punctuation. In the last row the turn from 29900 ms would commit at 30200 ms, but the timer
  // fires at 30000 ms, which also shows that a new event doesn't restart that timer.
  const std::vector<Row> rows = {
      {"final within 300 ms replaces the unformatted",
       {{0, unformatted("hello world")}, {200, final_("Hello world.")}, {400, end_()}},
       {"Hello world."},
       "Hello world."},
      {"unformatted alone commits at 300 ms; the same words later are dropped",
       {{0, unformatted("Hello world")}, {350, final_("hello world.")}, {400, end_()}},
       {"Hello world"},
       "Hello world"},
      {"two unformatted keep the second",
       {{0, unformatted("first")}, {100, unformatted("second")}, {500, end_()}},
       {"second"},
       "second"},
      {"an empty final drops the pending turn",
       {{0, unformatted("lost")}, {100, final_("")}, {500, end_()}},
       {},
       ""},
      {"an empty unformatted leaves the pending one",
       {{0, unformatted("kept")}, {100, unformatted("")}, {500, end_()}},
       {"kept"},
       "kept"},
      {"error while pending commits it and ends normally",
       {{0, unformatted("saved")}, {100, SttEvent::Error{"boom"}}},
       {"saved"},
       "saved"},
      {"session end commits the pending turn",
       {{0, unformatted("last words")}, {100, SttEvent::SessionMeta{1000, 1000}}},
       {"last words"},
       "last words"},
      {"a closed receiver drops the pending turn",
       {{0, final_("One.")}, {500, unformatted("two")}, {600, {}, true}},
       {"One."},
       "One."},
      {"the 30 s timer drops the pending turn",
       {{0, final_("One.")}, {29900, unformatted("two")}},
       {"One."},
       "One."},
  };
  for (const auto& row : rows) {
    auto got = collect(row.script);
    EXPECT_EQ(got.texts, row.committed) << row.name;
    EXPECT_EQ(got.final_text, row.final_text) << row.name;
    EXPECT_EQ(got.turns.size(), row.committed.size()) << row.name;
    // Holds for the row with an error event too: once there is text to keep, the error isn't
    // reported.
    EXPECT_FALSE(got.error.has_value()) << row.name;
  }
  // With nothing collected, the same kind of event becomes the result's error, with a prefix.
  auto first = collect({{0, SttEvent::Error{"bad audio"}}});
  EXPECT_EQ(first.error, "STT error: bad audio");
}

TEST(CollectTurns, TracesEventsWithBENCH_DEBUG) {
  CapturingConsole console;
  // The two bytes of "é" are at offsets 79 and 80, so a cut after 80 bytes would leave half a
  // character. The trace steps back to the character's start and prints the 79 letters alone.
  std::string long_text = std::string(79, 'a') + "\u00e9tude";  // byte 80 inside "é"
  collect({{0, SttEvent::Partial{"par"}}, {10, final_(long_text)}, {20, SttEvent::Error{"x"}}}, 0, &console);
  EXPECT_EQ(console.text(),
            "  [debug] Partial: par\n  [debug] Final: " + std::string(79, 'a') + "\n  [debug] Error: x\n");
}

TEST(StreamCaseAudio, TracesThePcmSizeAndBoundsASilentPeer) {
  test::SpeechDouble speech;
  speech.set_script(answer("Fine."));
  TempDir dir;
  CapturingConsole console;
  runtime::Runtime real;
  // 96000 bytes at 32000 bytes per second make the 3000 ms expected in the trace.
  auto wav = dir.write("d.wav", header44() + std::string(96000, '\x02'));
  auto traced = real.block_on(stream_case_audio(wav, token_for(speech.url() + "/v3/ws"), "",
                                                StreamOptions{.console = &console, .debug = true}));
  ASSERT_TRUE(traced.has_value()) << traced.error();
  EXPECT_THAT(console.text(), StartsWith("  [debug] PCM: 96000 bytes (3000ms), sending to AAI...\n"));

  test::SpeechDouble stalled;
  // The peer accepts no upgrade and sends no refusal, so only the client's own limit can end the
  // attempt.
  stalled.set_admission_check([](const std::string&) { return test::SpeechDouble::Admission::stall; });
  runtime::Runtime rt(runtime::Runtime::Options{.virtual_time = true});
  auto timed_out = rt.block_on([](fs::path wav, std::string url) -> runtime::Task<std::string> {
    auto r = co_await stream_case_audio(wav, token_for(url), "", StreamOptions{});
    co_return r ? std::string("ok") : r.error();
  }(wav, stalled.url() + "/v3/ws"));
  EXPECT_EQ(timed_out, "connect_streaming: WebSocket connection failed: timed out after 30 s");
}

TEST(StreamCaseAudio, APeerThatStopsReadingEndsTheCaseWithinThirtyFiveSeconds) {
  test::SpeechDouble speech;
  speech.set_script(test::SpeechScript().wait_for_binary(1).stop_reading());
  TempDir dir;
  auto wav = dir.write("big.wav", header44() + std::string(32 * 8000, '\x03'));  // 8 s of audio
  runtime::Runtime rt(runtime::Runtime::Options{.virtual_time = true});
  auto outcome =
      rt.block_on([](fs::path wav, std::string url) -> runtime::Task<std::pair<bool, runtime::Duration>> {
        // A single permit shows whether the case lets go of its slot: it counts as available again
        // only once the inner block has been left.
        runtime::Semaphore permits(1);
        auto start = runtime::now();
        {
          auto permit = co_await permits.acquire();
          // Success and error are both accepted here; what matters is that the call returns.
          auto r = co_await stream_case_audio(wav, token_for(url), "", StreamOptions{});
          (void)r;
        }
        co_return std::pair{permits.available() == 1, runtime::now() - start};
      }(wav, speech.url() + "/v3/ws"));
  EXPECT_TRUE(outcome.first);
  // The lower bound shows that a time limit ended the case, not an early failure; the upper one
  // leaves a second beyond the 35 in the test's name.
  EXPECT_LE(outcome.second, 36s);
  EXPECT_GE(outcome.second, 30s);
}

TEST(StreamCaseAudio, SpeechTokensAreCheckedAtTheUpgrade) {
  // The two services differ only in token lifetime: the second issues tokens that have expired by
  // the time they are used.
  test::BenchmarkServices services({.cases = {{"a", {{"Hello there.", 0}}}}, .jwt_secret = "k"});
  test::BenchmarkServices expired_services(
      {.cases = {{"a", {{"Hello there.", 0}}}}, .jwt_secret = "k", .token_lifetime = 0s});
  TempDir dir;
  auto wav = dir.write("a.wav", header44() + "#case:a#" + std::string(6400, '\x01'));
  runtime::Runtime rt;
  auto token_of = [&](test::BenchmarkServices& s) {
    return rt.block_on([](std::string api) -> runtime::Task<stt::TokenResponse> {
      auto t = co_await stt::request_stt_token(api, make_access_token("k", "u", "e", 4102444800 - 3600), "en",
                                               std::string("assemblyai"), std::nullopt, "dictation");
      co_return t.value();
    }(s.api_url()));
  };
  auto good = token_of(services);
  auto ok =
      rt.block_on(stream_case_audio(wav, std::make_shared<stt::TokenResponse>(good), "", StreamOptions{}));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->final_text, "Hello there.");

  auto altered = good;
  // Swaps the last character for '0', or for '1' if it was '0', so the URL changes whatever it
  // ended with.
  altered.ws_url.back() = altered.ws_url.back() == '0' ? '1' : '0';
  auto refused =
      rt.block_on(stream_case_audio(wav, std::make_shared<stt::TokenResponse>(altered), "", StreamOptions{}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), StartsWith("connect_streaming: WebSocket connection failed: "));

  // An expired token fails differently from an altered one: the error has the prefix of a speech
  // event, not of a failed connection.
  auto stale = token_of(expired_services);
  auto expired =
      rt.block_on(stream_case_audio(wav, std::make_shared<stt::TokenResponse>(stale), "", StreamOptions{}));
  ASSERT_FALSE(expired.has_value());
  EXPECT_THAT(expired.error(), StartsWith("STT error: "));
  EXPECT_THAT(expired.error(), HasSubstr("Signature has expired"));
}

}  // namespace
}  // namespace quillo::benchmark

namespace quillo::benchmark {
namespace {

TEST(StreamCaseAudio, CasesInParallelAreAnsweredByTheirOwnMarkersDeterministically) {
  test::BenchmarkServices::Options services_options{.jwt_secret = "k"};
  TempDir root;
  fs::create_directories(recordings_dir(root.path));
  std::string corpus = "[";
  for (int i = 0; i < 8; ++i) {
    std::string id = fmt::format("p{}", i);
    // The two turns show both texts: the transcript keeps "begins. and ends", while the final text
    // joins them as "begins and ends".
    services_options.cases[id] = {{fmt::format("Case {} begins.", i), 0}, {"and ends here.", 0}};
    corpus +=
        fmt::format(R"({}{{"id":"{}","category":"c","turns":[],"expected_text":""}})", i ? "," : "", id);
    // The marker is the start of the PCM, so the double picks its answer by the audio it receives
    // and not by the order in which connections arrive.
    std::string marker = "#case:" + id + "#";
    std::ofstream(recordings_dir(root.path) / (id + ".wav"), std::ios::binary)
        << header44() << marker << std::string(16000, '\x05');
  }
  std::ofstream(corpus_path(root.path)) << corpus << "]";
  test::BenchmarkServices services(std::move(services_options));

  auto run_once = [&] {
    std::mutex mutex;
    std::map<std::string, std::pair<std::string, std::string>> seen;
    CaseRunner streamer = [&](CaseTask task) -> runtime::Task<CaseResult> {
      // The runner takes the permit itself and holds it until the coroutine ends; this is what
      // applies the limit set by --parallel.
      auto permit = co_await task.semaphore->acquire();
      auto path = *task.recordings / (task.test_case.id + ".wav");
      auto t = co_await stream_case_audio(path, task.token, task.test_case.context.language, StreamOptions{});
      // Locked after the last co_await, so the mutex is never held across a suspension, where the
      // coroutine could resume on another thread.
      std::lock_guard lock(mutex);
      // An error is stored in place of the final text, so a failed case shows its message in the
      // comparison below.
      seen[task.test_case.id] =
          t ? std::pair{t->final_text, t->stt_text} : std::pair{t.error(), std::string()};
      co_return CaseResult{.id = task.test_case.id, .category = "c"};
    };
    runtime::Runtime rt;
    CapturingConsole console;
    int code = rt.block_on(run_benchmark(root.path, {"benchmark", "--parallel", "3"},
                                         {{"BENCHMARK_API_URL", services.api_url()},
                                          {"JWT_SECRET", "k"},
                                          {"BENCHMARK_USER_ID", "u"},
                                          {"BENCHMARK_USER_EMAIL", "e"}},
                                         {.console = &console, .run_case = streamer}));
    EXPECT_EQ(code, 0) << console.text();
    return seen;
  };
  auto first = run_once();
  ASSERT_EQ(first.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    auto [final_text, stt_text] = first[fmt::format("p{}", i)];
    EXPECT_EQ(final_text, fmt::format("Case {} begins and ends here.", i));
    EXPECT_EQ(stt_text, fmt::format("Case {} begins. and ends here.", i));
  }
  // Read before the second run, so it covers the first alone: three connections at most, and at
  // least one to show that they are counted.
  EXPECT_LE(services.speech().max_open(), 3u);
  EXPECT_GE(services.speech().max_open(), 1u);
  // The map is keyed by case id, so the order in which cases finish may differ between runs
  // without failing this.
  EXPECT_EQ(run_once(), first);
}

}  // namespace
}  // namespace quillo::benchmark
