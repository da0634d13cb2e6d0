// The speech service's messages: the turn reader never accepts what the strict JSON reader
// refuses, the events of any message are built, and speaker labels are removed as the plain
// (quadratic) rescan would remove them.
#include "fuzz_input.hpp"
#include "json/json.hpp"
#include "stt/stt.hpp"

using namespace quillo;

namespace {

// The removal done the slow, obvious way: cut the first label, then look again from the start.
std::string strip_by_rescanning(std::string text) {
  for (;;) {
    const auto open = text.find("[Speaker:");
    if (open == std::string::npos) return text;
    const auto close = text.find(']', open);
    if (close == std::string::npos) return text;
    std::size_t end = close + 1;
    if (end < text.size() && text[end] == ' ') ++end;
    text.erase(open, end - open);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const auto turn = stt::parse_assembly_ai_turn(input);
  if (turn)
    fuzz::require(json::parse_strict(input).has_value(), "accepted a message the strict reader refuses");
  const stt::MessageEvents events = stt::message_events(input);
  fuzz::require(events.count > 0, "a message gave no event");
  if (turn && turn->words) (void)stt::turn_meta(*turn);
  if (size <= 4096) {
    fuzz::require(stt::strip_speaker_labels(input) == strip_by_rescanning(std::string(input)),
                  "speaker labels removed differently from a rescan");
  }
  return 0;
}
