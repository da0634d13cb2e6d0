#pragma once
// The web and speech doubles in benchmark mode, for tests and `dev-services --benchmark`:
//  - the web double checks the bearer token (HS256 with the run's JWT secret) and answers each
//    speech-token request with a token it signs itself (batch number and expiry) inside ws_url;
//  - the speech double checks that token at the upgrade (401 when forged, Close 4001 when
//    expired) and answers each connection by the case marker "#case:<id>#" that starts its
//    audio: every turn as an unformatted turn, then 50 ms later its formatted Final, after the
//    client's "ForceEndpoint"; Termination after "Terminate". Same recording, same answer.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/speech_double.hpp"
#include "support/web_double.hpp"

namespace quillo::test {

struct ScriptedTurn {
  std::string text;
  std::uint64_t pause_after_ms = 0;
};

// How a case's answer departs from its turns (test-formatting/speech-scripts.json).
struct ScriptOverride {
  std::optional<std::vector<std::string>> finals;                    // what is "heard" in place of each turn
  bool unformatted_only = false;                                     // no formatted Final turns
  std::optional<std::pair<std::uint16_t, std::string>> close_first;  // a Close before any turn
  std::optional<std::size_t> close_after;                            // a normal Close after this many turns
};

// Reads speech-scripts.json: {"<id>": {"finals": [...], "unformatted_only": true,
// "close_first": {"code": 4029, "reason": "..."}, "close_after": 1}, ...}.
std::map<std::string, ScriptOverride> parse_script_overrides(std::string_view json_text);

// The lower-cased, unpunctuated form a recogniser gives before formatting.
std::string unformatted_text(std::string_view text);

// The script of one case.
SpeechScript case_script(const std::vector<ScriptedTurn>& turns, const ScriptOverride* override_ = nullptr);
// The default script when the audio carries no known marker: one short fixed turn.
SpeechScript default_case_script();

// The case id of a first audio frame that starts with "#case:<id>#".
std::optional<std::string> marker_case_id(const std::vector<std::uint8_t>& first_frame);

class BenchmarkServices {
 public:
  struct Options {
    std::map<std::string, std::vector<ScriptedTurn>> cases;
    std::map<std::string, ScriptOverride> overrides;
    std::string jwt_secret;
    std::string speech_key = "speech-double-key";
    std::chrono::seconds token_lifetime{3600};
    std::uint16_t port = 0;  // the web service's; 0: one the system picks
  };
  explicit BenchmarkServices(Options options);
  ~BenchmarkServices();

  // The BENCHMARK_API_URL to use.
  std::string api_url() const { return web_.base_url(); }
  WebDouble& web() { return web_; }
  SpeechDouble& speech() { return speech_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  SpeechDouble speech_;
  WebDouble web_;
};

}  // namespace quillo::test
