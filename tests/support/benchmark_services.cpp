/*
 * Sets up two doubles that share one signing key: the web double gives a signed speech token to a
 * caller whose bearer token verifies, and the speech double admits a connection by that token,
 * then picks its script from the first audio frame. The callbacks on both sides reach the options
 * and the batch counter through one shared State. A script is built afresh from the case's turns
 * and its override when a connection's content is chosen; a frame with no marker, or with an
 * unknown id, gets the default script.
 */
#include "support/benchmark_services.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

#include "support/jwt_check.hpp"

namespace quillo::test {

namespace {

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::string turn_message(std::size_t order, const std::string& text, bool formatted) {
  nlohmann::ordered_json turn;
  turn["type"] = "Turn";
  turn["turn_order"] = order;
  turn["end_of_turn"] = true;
  turn["turn_is_formatted"] = formatted;
  turn["transcript"] = text;
  turn["language_code"] = "en";
  turn["end_of_turn_confidence"] = 0.9;
  return turn.dump();
}

// The token query parameter of a request target, as sent.
std::string token_parameter(const std::string& target) {
  // Returns the value still percent-encoded if it was sent so. A target without a query, or
  // without this parameter, gives an empty string, which the admission check then refuses.
  auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::string_view query(target);
  query.remove_prefix(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    // The prefix must start the pair, so a parameter whose name merely ends in "token" does not
    // match.
    if (pair.starts_with("token=")) return std::string(pair.substr(6));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace

std::map<std::string, ScriptOverride> parse_script_overrides(std::string_view json_text) {
  std::map<std::string, ScriptOverride> out;
  // Malformed JSON throws here, so a broken script file stops the set-up instead of giving an
  // empty map.
  auto doc = nlohmann::json::parse(json_text);
  for (const auto& [id, entry] : doc.items()) {
    ScriptOverride o;
    if (entry.contains("finals")) o.finals = entry["finals"].get<std::vector<std::string>>();
    o.unformatted_only = entry.value("unformatted_only", false);
    if (entry.contains("close_first")) {
      o.close_first = std::pair{entry["close_first"]["code"].get<std::uint16_t>(),
                                entry["close_first"]["reason"].get<std::string>()};
    }
    if (entry.contains("close_after")) o.close_after = entry["close_after"].get<std::size_t>();
    out[id] = std::move(o);
  }
  return out;
}

std::string unformatted_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') {
      // Only ASCII capitals are lowered. "Don't stop, 3.5!" becomes "don't stop 35".
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == '\'' || static_cast<unsigned char>(c) >= 0x80 ||
               std::isalnum(static_cast<unsigned char>(c)) || c == ' ') {
      out.push_back(c);
    }
  }
  return out;
}

SpeechScript case_script(const std::vector<ScriptedTurn>& turns, const ScriptOverride* o) {
  SpeechScript s;
  s.send_text(R"({"type":"Begin","id":"bench-session","expires_at":4102444800})");
  // This wait comes before the early Close too, so a case with close_first still holds its answer
  // until the client ends its speech.
  s.wait_for_text("ForceEndpoint");
  if (o && o->close_first) return s.close(o->close_first->first, o->close_first->second);
  for (std::size_t i = 0; i < turns.size(); ++i) {
    // With close_after 1 and two turns, turn 0 is sent, its pause runs, and the Close comes in
    // place of turn 1. A value not below the number of turns never matches, and the script ends by
    // Terminate.
    if (o && o->close_after && i == *o->close_after) return s.close(1000);
    // A finals list shorter than the turns replaces only the first ones; the later turns keep
    // their own text.
    std::string heard = o && o->finals && i < o->finals->size() ? (*o->finals)[i] : turns[i].text;
    s.send_text(turn_message(i, unformatted_text(heard), false));
    if (!(o && o->unformatted_only)) {
      s.delay(std::chrono::milliseconds(50));
      s.send_text(turn_message(i, heard, true));
    }
    // The pause lies between turns only, so the last turn's pause_after_ms has no effect.
    if (i + 1 < turns.size()) s.delay(std::chrono::milliseconds(turns[i].pause_after_ms));
  }
  s.wait_for_text("Terminate");
  s.send_text(R"({"type":"Termination","audio_duration_seconds":1.0,"session_duration_seconds":1.0})");
  return s.close(1000);
}

SpeechScript default_case_script() { return case_script({{"Hello from the speech double.", 0}}); }

std::optional<std::string> marker_case_id(const std::vector<std::uint8_t>& first_frame) {
  std::string_view bytes(reinterpret_cast<const char*>(first_frame.data()), first_frame.size());
  if (!bytes.starts_with("#case:")) return std::nullopt;
  // The search starts after the six characters of "#case:", so "#case:a1#" finds the closing mark
  // at 8 and yields "a1".
  auto end = bytes.find('#', 6);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(bytes.substr(6, end - 6));
}

struct BenchmarkServices::State {
  Options options;
  // Atomic, so that concurrent token requests would still draw distinct batch numbers.
  std::atomic<std::uint64_t> batches{0};
};

BenchmarkServices::BenchmarkServices(Options options)
    : state_(std::make_shared<State>()), web_(WebDouble::Options{.port = options.port}) {
  // The move must follow the initialiser list, which still reads options.port.
  state_->options = std::move(options);
  // The callbacks hold their own reference to the state, not to this object.
  auto state = state_;
  speech_.set_admission_check([state](const std::string& target) {
    switch (check_speech_token(token_parameter(target), state->options.speech_key, unix_now())) {
      case SpeechTokenCheck::valid:
        return SpeechDouble::Admission::accept;
      case SpeechTokenCheck::expired:
        return SpeechDouble::Admission::close_expired;
      case SpeechTokenCheck::bad_signature:
        break;
    }
    return SpeechDouble::Admission::refuse;
  });
  speech_.set_content_chooser([state](std::size_t, const std::vector<std::uint8_t>& first) {
    auto id = marker_case_id(first);
    if (!id) return default_case_script();
    auto it = state->options.cases.find(*id);
    if (it == state->options.cases.end()) return default_case_script();
    auto o = state->options.overrides.find(*id);
    return case_script(it->second, o == state->options.overrides.end() ? nullptr : &o->second);
  });
  const std::string speech_url = speech_.url();
  web_.handle("POST", "/stt/token", [state, speech_url](const RecordedRequest& request) {
    // A missing header becomes an empty string and fails the prefix test, so substr(7) runs only
    // on text long enough for it.
    auto bearer = request.header("Authorization").value_or("");
    if (!bearer.starts_with("Bearer ") || !verify_hs256(bearer.substr(7), state->options.jwt_secret)) {
      return Answer::json(401, R"({"error":"Invalid access token"})");
    }
    const std::uint64_t batch = state->batches.fetch_add(1);
    const std::string token = sign_speech_token(
        batch, unix_now() + static_cast<std::uint64_t>(state->options.token_lifetime.count()),
        state->options.speech_key);
    nlohmann::ordered_json answer;
    answer["token"] = token;
    answer["provider"] = "assemblyai";
    answer["ws_url"] =
        speech_url + "/v3/ws?sample_rate=16000&encoding=pcm_s16le&format_turns=true&token=" + token;
    answer["expires_in"] = state->options.token_lifetime.count();
    answer["vocabulary"] = nlohmann::json::array();
    answer["stt_keyterms"] = nlohmann::json::array();
    answer["language"] = "en";
    return Answer::json(200, answer.dump());
  });
}

BenchmarkServices::~BenchmarkServices() = default;

}  // namespace quillo::test
