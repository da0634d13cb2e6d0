// The local formatting passes on a 120-word dictation with spoken commands, fillers and a list.
// Each pass gets the text as the passes before it in the dictation pipeline leave it.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "formatting/detail.hpp"
#include "formatting/formatting.hpp"

namespace {

using namespace quillo::formatting;

// The literals join into one string, so the space that ends each piece keeps the last word of a
// line apart from the first word of the next.
constexpr std::string_view transcript =
    "Um, so here is my plan for the week, comma, uh, I think it's gonna be busy. New paragraph. "
    "First, I need to call the office about the new contract and ask what time the meeting starts. "
    "Uh, then I wanna finish the report, period. My shopping list: 1. eggs, 2. milk, 3. bread, "
    "4. butter. Bullet point call mom. Bullet point pick up the kids at five. Number one, clean the "
    "garage. Number two, fix the bike. Is it raining tomorrow. How many people are coming to dinner. "
    "I dunno, maybe eight. Um, lemme check the calendar open paren the shared one close paren "
    "and get back to you. Can you send me the notes. "
    "Thanks, um, talk soon.";

// Members are initialised in declaration order and each string is made from the one above it, so
// moving a member up would make its pass read a string not yet constructed.
struct Stages {
  std::string raw{transcript};
  std::string no_fillers = remove_fillers(raw);
  std::string commands = apply_voice_commands(no_fillers);
  std::string listed = format_list(commands);
  std::string questions = add_question_marks(listed);
  std::string expanded = expand_informal_contractions(questions);
  std::vector<quillo::stt::TurnMeta> turns = [] {
    // Six equal turns of 20 words add up to the 120 words of the text. Only the complexity
    // benchmark reads them.
    std::vector<quillo::stt::TurnMeta> t(6);
    for (auto& m : t) {
      m.word_count = 20;
      m.max_word_gap_ms = 650;
    }
    return t;
  }();
};

// Built on the first call and kept, so the passes that prepare the inputs run once and outside the
// timed loops.
const Stages& stages() {
  static const Stages s;
  return s;
}

// The pass may return a string, a score or a count; whatever it gives is handed to DoNotOptimize,
// so the call cannot be dropped as unused.
template <class F>
void run(benchmark::State& state, const std::string& input, F pass) {
  for (auto _ : state) {
    auto out = pass(input);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_remove_fillers(benchmark::State& state) { run(state, stages().raw, remove_fillers); }
void BM_apply_voice_commands(benchmark::State& state) {
  run(state, stages().no_fillers, apply_voice_commands);
}
void BM_format_list(benchmark::State& state) { run(state, stages().commands, format_list); }
void BM_add_question_marks(benchmark::State& state) { run(state, stages().listed, add_question_marks); }
void BM_expand_informal_contractions(benchmark::State& state) {
  run(state, stages().questions, expand_informal_contractions);
}
void BM_score_complexity(benchmark::State& state) {
  const auto& turns = stages().turns;
  // The lambda adds the turns as second argument, since run calls a pass with the text alone.
  // Throughput still counts only the text's bytes.
  run(state, stages().expanded, [&](const std::string& t) { return score_complexity(t, turns); });
}
void BM_normalize_every_word(benchmark::State& state) {
  run(state, stages().raw, [](const std::string& t) {
    detail::WordCursor words(t);
    // Adding up the lengths uses every normalized word; the loop ends when the cursor yields no
    // further one.
    std::size_t total = 0;
    while (auto w = detail::first_normalized_word(words)) total += w->size();
    return total;
  });
}

BENCHMARK(BM_remove_fillers);
BENCHMARK(BM_apply_voice_commands);
BENCHMARK(BM_format_list);
BENCHMARK(BM_add_question_marks);
BENCHMARK(BM_expand_informal_contractions);
BENCHMARK(BM_score_complexity);
BENCHMARK(BM_normalize_every_word);

}  // namespace
