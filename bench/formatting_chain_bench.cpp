// The whole local pass order of a dictation (twelve steps, fillers to homophones) on a 120-word
// transcript with a 200-term vocabulary and 50 snippets; and the vocabulary pass alone as the
// vocabulary grows from 100 to 10,000 terms.
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "formatting/formatting.hpp"
#include "formatting/transcript.hpp"
#include "text/text.hpp"

namespace {

using namespace quillo::formatting;
namespace stt = quillo::stt;

// 120 words as the speech service formats them, with fillers, spoken commands, a list, a
// question, misheard vocabulary, contractions, a time, a domain and snippet triggers.
constexpr std::string_view transcript =
    "Um, so the dev ops sync moved to 3pm, comma, and I think its gonna run long. New paragraph. "
    "First, we need to check the kubernetties cluster and the post gress replicas on staging. "
    "Uh, can you ask Priya if there going to review the web socket server today. "
    "The release list: 1. fix the login bug, 2. update the docs on example.com, 3. ship version two. "
    "Send the summary to my address and copy the team lead, period. "
    "I wanna make sure the graph QL gateway is ready before the demo, right? New line. "
    "Thanks, um, talk soon and see my signature.";

// Made-up but word-like terms, so that keys have the lengths and letters of real vocabulary.
std::string made_up_word(std::mt19937& rng) {
  // Each syllable has two or three lower-case letters, and a word takes two to four of them, so
  // words run from 4 to 12 letters.
  static constexpr std::string_view syllables[] = {"ka",  "lo",  "ven", "dra", "mi",  "tor",
                                                   "sel", "qua", "rix", "an",  "bel", "cor",
                                                   "dex", "fi",  "gar", "hul", "jen", "pra"};
  std::string word;
  // The remainder is taken from the raw generator because the standard fixes the output of mt19937
  // but not that of its distributions; the same seed thus gives the same words with every standard
  // library.
  const int count = 2 + static_cast<int>(rng() % 3);
  for (int i = 0; i < count; ++i) word += syllables[rng() % std::size(syllables)];
  // Plain ASCII arithmetic, valid because every syllable starts with a lower-case letter: "kalo"
  // becomes "Kalo". The word is never empty, as at least two syllables were added.
  word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

// The 18 real terms come first and the made-up ones follow from a fixed seed, so a shorter list is
// the beginning of a longer one: the first 100 terms of the 1000-term list are the 100-term list.
// Growing the vocabulary therefore adds terms without changing those already there. Made-up terms
// are not checked for duplicates.
std::vector<std::string> vocabulary_terms(std::size_t count) {
  std::vector<std::string> terms = {"DevOps",        "Kubernetes",  "PostgreSQL", "WebSocket",
                                    "GraphQL",       "Priya",       "Terraform",  "Grafana",
                                    "Redis",         "OAuth",       "JavaScript", "TypeScript",
                                    "gRPC",          "Nginx",       "Kafka",      "priya@example.com",
                                    "New York City", "Quillo Voice"};
  std::mt19937 rng(42);
  while (terms.size() < count) {
    std::string term = made_up_word(rng);
    // About one made-up term in five gets a second word, so that multi-word terms occur at every
    // size measured.
    if (rng() % 5 == 0) term += " " + made_up_word(rng);
    terms.push_back(std::move(term));
  }
  // Only matters for a count under 18, where it cuts the real terms short; otherwise the loop has
  // stopped at exactly count.
  terms.resize(count);
  return terms;
}

std::vector<Snippet> snippets(std::size_t count) {
  std::vector<Snippet> out;
  const auto add = [&](std::string trigger, std::string replacement) {
    // The words are counted on the trigger as written, before normalization: "my address" counts
    // 2. The count and the normalized key are stored side by side in the snippet.
    const std::size_t words = quillo::text::split_whitespace(trigger).size();
    out.push_back(Snippet{normalize_word(trigger), words, std::move(replacement), true});
  };
  add("my address", "1 Main Street, Springfield");
  add("my signature", "Best regards, Sam");
  std::mt19937 rng(7);
  while (out.size() < count) {
    std::string trigger = made_up_word(rng);
    // The start value is drawn once, giving zero to two extra words and so triggers of one to
    // three words.
    for (std::size_t extra = rng() % 3; extra > 0; --extra) trigger += " " + made_up_word(rng);
    // The trigger is copied, not moved, because the second argument reads it too and the order in
    // which arguments are evaluated is not fixed.
    add(trigger, "Replacement text for " + trigger);
  }
  return out;
}

// Everything the passes need besides the transcript. The order of the members matters: words is
// filled from turns, so turns must stay above it.
struct Fixture {
  Vocabulary vocabulary = new_vocabulary(vocabulary_terms(200));
  SnippetSet snippet_set = [] {
    SnippetSet set;
    build_snippet_set(set, snippets(50));
    return set;
  }();
  std::vector<std::string> context_emails = {"sam@example.com"};
  std::vector<stt::TurnMeta> turns = [] {
    stt::TurnMeta turn;
    std::uint64_t at = 0;
    std::size_t i = 0;
    for (std::string_view word : quillo::text::split_whitespace(transcript)) {
      // Words start 240 apart and last 180: the first runs from 0 to 180, the second from 240 to
      // 420. Every ninth word, starting with the first (0, 9, 18 and so on), gets the low
      // confidence 0.6 and the others 0.95, so the ambiguity search has both kinds to go through.
      turn.words.push_back(stt::AaiWord{at, at + 180, std::string(word), i++ % 9 == 0 ? 0.6 : 0.95});
      at += 240;
    }
    turn.word_count = static_cast<std::uint32_t>(turn.words.size());
    turn.max_word_gap_ms = 400;
    return std::vector<stt::TurnMeta>{turn};
  }();
  // The same words and confidences in the form that collect_ambiguity_candidates takes.
  std::vector<SpeechWord> words = [this] {
    std::vector<SpeechWord> out;
    for (const stt::AaiWord& w : turns[0].words) out.push_back(SpeechWord{w.text, w.confidence});
    return out;
  }();
};

// One instance for all benchmarks, alive until the program ends. The callbacks made by
// chain_passes refer to it, so it must not become a temporary.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// The chain's options: English, fillers removed, a casual writing style.
TranscriptPasses chain_passes(const Fixture& f) {
  // The two lambdas hold f by reference, so the fixture must outlive the returned passes. on_step
  // stays empty here to keep the copying of texts out of the timed chain; chain_texts sets its
  // own.
  return TranscriptPasses{
      .remove_fillers = true,
      .english = true,
      .vocabulary = [&f](std::string_view text) { return vocabulary_pass(f.vocabulary, text); },
      .casing_terms = f.vocabulary.terms,
      .known_emails = f.context_emails,
      .snippets = [&f](std::string_view text) { return snippet_pass(f.snippet_set, text); },
      .style = StylePreset::casual,
      .on_step = {},
  };
}

// The twelve steps in the dictation engine's order.
std::string local_passes(const Fixture& f, const TranscriptPasses& passes, std::int32_t& checksum) {
  FormattedTranscript formatted = format_transcript(transcript, passes);
  // The analysis reads the finished text, so it has to come after the formatting and before the
  // text is moved out below. Its scores and the number of unresolved homophones go into the
  // checksum, which the caller passes to DoNotOptimize to keep this work from being dropped.
  const TranscriptAnalysis analysis = analyse_transcript(formatted.text, f.turns, true, f.vocabulary.terms);
  checksum = analysis.complexity.score + analysis.ambiguity.score;
  if (analysis.homophones) checksum += static_cast<std::int32_t>(analysis.homophones->unresolved.size());
  // The explicit move is needed: a member of a local variable is not moved by a plain return, and
  // a copy of the text would be timed with the passes.
  return std::move(formatted.text);
}

void BM_LocalPassChain(benchmark::State& state) {
  const Fixture& f = fixture();
  // Made once before the loop, so that only the passes themselves are timed.
  const TranscriptPasses passes = chain_passes(f);
  std::int32_t checksum = 0;
  for (auto _ : state) {
    std::string text = local_passes(f, passes, checksum);
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(checksum);
  }
}
BENCHMARK(BM_LocalPassChain)->Unit(benchmark::kMicrosecond);

// The text each step of the chain gets and gives, taken from the chain itself.
struct ChainTexts {
  // Holds a step only if the chain reported it; the benchmarks read with at(), which throws for a
  // step that is absent.
  std::map<TranscriptStep, std::string> before;
  std::map<TranscriptStep, std::string> after;
  std::string result;
};

const ChainTexts& chain_texts() {
  static const ChainTexts texts = [] {
    ChainTexts t;
    TranscriptPasses passes = chain_passes(fixture());
    // The views are copied into strings because the texts are kept long after the callback
    // returns. Should a step be reported twice, the later texts replace the earlier.
    passes.on_step = [&t](TranscriptStep step, std::string_view before, std::string_view after) {
      t.before[step] = std::string(before);
      t.after[step] = std::string(after);
    };
    t.result = format_transcript(transcript, passes).text;
    return t;
  }();
  return texts;
}

void BM_ApplyVocabulary(benchmark::State& state) {
  // Built before the loop, so the cost of preparing the vocabulary is not part of the result. The
  // text is the same at every size, and only the number of terms varies.
  const Vocabulary vocabulary = new_vocabulary(vocabulary_terms(static_cast<std::size_t>(state.range(0))));
  const std::string& text = chain_texts().before.at(TranscriptStep::vocabulary);
  for (auto _ : state) {
    auto out = vocabulary_pass(vocabulary, text);
    benchmark::DoNotOptimize(out);
  }
  // Gives the number of terms as N, from which Complexity() fits a growth curve over the three
  // sizes.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ApplyVocabulary)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->Complexity();

// The passes of the chain's second half one by one, on the text each gets in the chain.
void BM_SecondHalfPass(benchmark::State& state) {
  const Fixture& f = fixture();
  const ChainTexts& t = chain_texts();
  const std::string& contracted = t.before.at(TranscriptStep::term_casing);
  const std::string& cased = t.before.at(TranscriptStep::times);
  const std::string& timed = t.before.at(TranscriptStep::domains);
  const std::string& domains = t.before.at(TranscriptStep::snippets);
  // The style pass takes the text after the snippets step, while the passes above take the text
  // before their own step.
  const std::string& expanded = t.after.at(TranscriptStep::snippets);
  const std::string& styled = t.result;
  // Collected once outside the loop, since fix_homophones needs the candidates: case 6 then times
  // only the fixing, and case 5 times the collecting.
  const AmbiguityReport ambiguity = collect_ambiguity_candidates(styled, f.words, f.vocabulary.terms);
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0:
        benchmark::DoNotOptimize(apply_term_casing(contracted, f.vocabulary.terms));
        break;
      case 1:
        benchmark::DoNotOptimize(format_am_pm(cased));
        break;
      case 2:
        benchmark::DoNotOptimize(format_domains(timed, f.context_emails));
        break;
      case 3:
        benchmark::DoNotOptimize(snippet_pass(f.snippet_set, domains));
        break;
      case 4:
        benchmark::DoNotOptimize(apply_style_preset(expanded, StylePreset::casual));
        break;
      case 5:
        benchmark::DoNotOptimize(collect_ambiguity_candidates(styled, f.words, f.vocabulary.terms));
        break;
      // Reached with 6 only, the last value of the range registered below.
      default:
        benchmark::DoNotOptimize(fix_homophones(styled, ambiguity.candidates));
        break;
    }
  }
  // In the order of the cases above, as the argument picks both the pass and its label. An
  // argument over 6 would read past the end.
  static constexpr const char* names[] = {"apply_term_casing",  "format_am_pm",
                                          "format_domains",     "expand_snippets",
                                          "apply_style_preset", "collect_ambiguity_candidates",
                                          "fix_homophones"};
  state.SetLabel(names[state.range(0)]);
}
// DenseRange includes both ends, which gives seven runs. Another pass needs a case, a name and a
// higher upper bound together.
BENCHMARK(BM_SecondHalfPass)->DenseRange(0, 6)->Unit(benchmark::kMicrosecond);

}  // namespace
