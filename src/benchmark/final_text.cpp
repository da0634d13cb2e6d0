// The benchmark's final-text simulation: committed turns become the text a dictation would have
// assembled, by the dictation's own final-turn rules, with no events shown and no undo pressed.
#include "benchmark/benchmark.hpp"
#include "spoken_commands/final_turns.hpp"

namespace quillo::benchmark {
namespace {

// The simulated dictation's text, held in the state itself.
class SimulatedText final : public spoken_commands::FinalTextTarget {
 public:
  explicit SimulatedText(std::string& text) : text_(text) {}
  void edit(const std::function<void(std::string&)>& change) override { change(text_); }

 private:
  std::string& text_;
};

}  // namespace

void append_segment(std::string_view segment, std::string& final_text) {
  spoken_commands::join_segment(final_text, segment);
}

void simulate_final_pipeline(std::string_view turn, FinalTextState& state, runtime::TimePoint now) {
  SimulatedText target(state.final_text);
  spoken_commands::apply_final_turn(turn, state, target, now);
}

void simulate_final_pipeline(std::string_view turn, FinalTextState& state) {
  simulate_final_pipeline(turn, state, runtime::now());
}

}  // namespace quillo::benchmark
