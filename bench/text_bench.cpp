// Per-word text helpers as the formatting rules call them on every dictation.
#include <benchmark/benchmark.h>

#include <string>

#include "text/text.hpp"

namespace {

const std::string ascii_sentence = "So I think we should Move the Meeting to Thursday at three, okay?";
// Chosen for more than accents: in Unicode a capital sigma at the end of a word has its own
// lower-case form, and İ lower-cases to two code points, so a one-to-one letter table does not
// cover this text.
const std::string accented_sentence = "Ça va très bien, merci Óscar; ΟΔΟΣ straße İstanbul naïve café.";

void BM_ToLowerAsciiWord(benchmark::State& state) {
  const std::string word = "Meeting";
  for (auto _ : state) benchmark::DoNotOptimize(quillo::text::to_lower(word));
}
BENCHMARK(BM_ToLowerAsciiWord);

void BM_ToLowerNonAsciiWord(benchmark::State& state) {
  // Five letters in six bytes, as Ó takes two in UTF-8.
  const std::string word = "Óscar";
  for (auto _ : state) benchmark::DoNotOptimize(quillo::text::to_lower(word));
}
BENCHMARK(BM_ToLowerNonAsciiWord);

void BM_UpperCharFirst(benchmark::State& state) {
  // The time shown covers two calls, one ASCII letter and one beyond ASCII.
  for (auto _ : state) {
    benchmark::DoNotOptimize(quillo::text::upper_char_first(U'm'));
    benchmark::DoNotOptimize(quillo::text::upper_char_first(U'é'));
  }
}
BENCHMARK(BM_UpperCharFirst);

void BM_ClassifyScalars(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    std::size_t hits = 0;
    quillo::text::for_each_scalar(text, [&](char32_t c, std::size_t, std::size_t) {
      // Adding the two results, instead of joining them with ||, makes both tests run for every
      // scalar.
      hits += quillo::text::is_whitespace(c) + quillo::text::is_alphabetic(c);
    });
    benchmark::DoNotOptimize(hits);
  }
  // The rate is per byte, not per character, so multi-byte letters weigh more in the accented run.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_ClassifyScalars, ascii, ascii_sentence);
BENCHMARK_CAPTURE(BM_ClassifyScalars, accented, accented_sentence);

void BM_SplitWhitespace(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(quillo::text::split_whitespace(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_SplitWhitespace, ascii, ascii_sentence);
BENCHMARK_CAPTURE(BM_SplitWhitespace, accented, accented_sentence);

void BM_ToLowerSentence(benchmark::State& state, const std::string& text) {
  // Same call as the single-word benchmarks, on a whole sentence, which shows how the cost spreads
  // over longer text.
  for (auto _ : state) benchmark::DoNotOptimize(quillo::text::to_lower(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_ToLowerSentence, ascii, ascii_sentence);
BENCHMARK_CAPTURE(BM_ToLowerSentence, accented, accented_sentence);

}  // namespace
