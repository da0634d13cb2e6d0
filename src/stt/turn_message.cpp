// The receiver's pure half: the strict reading of the speech service's messages, speaker-label
// removal, the figures of a turn, and the events a message gives.
//
// Every message of a session passes through here, so the message is read straight into its
// record by a small strict JSON reader instead of through a document tree (which costs more
// than the whole rest of the receiver). It accepts exactly what a strict JSON parser does: one
// value with white space around it, no repeated member name in any object, valid UTF-8, no
// lone surrogate escapes.
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "json/string_token.hpp"
#include "log/log.hpp"
#include "stt/stt.hpp"

namespace quillo::stt {
namespace {

constexpr std::string_view speaker_label = "[Speaker:";
constexpr int max_depth = 128;

// A number token as written: its text, whether it has a minus sign, a fraction or an exponent.
struct NumberToken {
  std::string_view text;
  bool negative = false;
  bool integral = true;
};

// The member names of one object, to find a repeated one in constant time per name. The first
// few are kept inline, so the usual small object allocates nothing for them.
class NameSet {
 public:
  // False when `name` was already there.
  bool insert(const std::string& name) {
    if (!more_.empty()) return more_.insert(name).second;
    const auto first = inline_.begin();
    const auto last = first + static_cast<std::ptrdiff_t>(inline_count_);
    if (std::find(first, last, name) != last) return false;
    if (inline_count_ < inline_.size()) {
      inline_[inline_count_++] = name;
      return true;
    }
    more_.reserve(2 * inline_.size());
    for (auto& kept : inline_) more_.insert(std::move(kept));
    inline_count_ = 0;
    return more_.insert(name).second;
  }

 private:
  std::array<std::string, 4> inline_;
  std::size_t inline_count_ = 0;
  std::unordered_set<std::string> more_;
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text)
      : text_(text), at_(text.data()), end_(text.data() + text.size()) {}

  const std::string& error() const { return error_; }
  bool fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }
  bool at_end() const { return at_ == end_; }
  // Skips white space; true (and consumes it) when the next character is `c`.
  bool take(char c) {
    skip_space();
    if (at_ != end_ && *at_ == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool expect(char c) { return take(c) || fail(fmt::format("expected '{}'", c)); }
  bool next_is(char c) {
    skip_space();
    return at_ != end_ && *at_ == c;
  }
  bool take_literal(std::string_view word) {
    skip_space();
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word)
      return false;
    at_ += word.size();
    return true;
  }

  // A string token, decoded into `out` (which is overwritten).
  bool read_string(std::string& out) {
    if (!next_is('"')) {
      out.clear();
      return fail("expected a string");
    }
    const auto read = json::read_string_token(text_, static_cast<std::size_t>(at_ - text_.data()), out);
    if (!read) return fail(std::string(string_fault(read.error().fault)));
    at_ = text_.data() + *read;
    return true;
  }

  bool read_number(NumberToken& number) {
    skip_space();
    const char* start = at_;
    const auto digits = [&] {
      const char* first = at_;
      while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
      return at_ - first;
    };
    number = NumberToken{};
    if (at_ != end_ && *at_ == '-') {
      number.negative = true;
      ++at_;
    }
    if (at_ != end_ && *at_ == '0') {
      ++at_;
    } else if (digits() == 0) {
      return fail("expected a number");
    }
    if (at_ != end_ && *at_ == '.') {
      ++at_;
      number.integral = false;
      if (digits() == 0) return fail("expected digits after '.'");
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      ++at_;
      number.integral = false;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (digits() == 0) return fail("expected digits in the exponent");
    }
    number.text = std::string_view(start, static_cast<std::size_t>(at_ - start));
    return true;
  }

  // Reads and checks any value without keeping it (members that the record ignores).
  bool skip_value(int depth = 0) {
    if (depth > max_depth) return fail("nested too deeply");
    skip_space();
    if (at_ == end_) return fail("expected a value");
    switch (*at_) {
      case '"': {
        std::string ignored;
        return read_string(ignored);
      }
      case '{': {
        ++at_;
        NameSet names;
        if (take('}')) return true;
        std::string name;
        do {
          if (!read_string(name) || !expect(':')) return false;
          if (!names.insert(name)) return fail("duplicate member \"" + name + "\"");
          if (!skip_value(depth + 1)) return false;
        } while (take(','));
        return expect('}');
      }
      case '[':
        ++at_;
        if (take(']')) return true;
        do {
          if (!skip_value(depth + 1)) return false;
        } while (take(','));
        return expect(']');
      case 't':
        return take_literal("true") || fail("invalid literal");
      case 'f':
        return take_literal("false") || fail("invalid literal");
      case 'n':
        return take_literal("null") || fail("invalid literal");
      default: {
        NumberToken number;
        return read_number(number) && (finite(number) || fail("number out of range"));
      }
    }
  }

  // Whether a number stays within the range of a double (one too small to tell from 0 does).
  static bool finite(const NumberToken& number) {
    double value = 0;
    return to_double(number, value);
  }
  // The number as a double: refused when too large for one, 0 when too small to tell from 0,
  // the same rule as the strict JSON reader's.
  static bool to_double(const NumberToken& number, double& value) {
    const auto [end, ec] =
        std::from_chars(number.text.data(), number.text.data() + number.text.size(), value);
    if (ec == std::errc()) return true;
    if (ec != std::errc::result_out_of_range || decimal_magnitude(number.text) >= 0) return false;
    value = number.negative ? -0.0 : 0.0;
    return true;
  }
  // The power of ten of the first significant digit of a number token that has one ("120" is
  // 2, "0.05" is -2, "1e-400" is -400); the exponent saturates far beyond any double's range.
  static long decimal_magnitude(std::string_view text) {
    std::size_t i = text.starts_with('-') ? 1 : 0;
    long position = 0;   // minus the fraction digits read so far
    long magnitude = 0;  // of the first significant digit
    bool significant = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (text[i] != '0') significant = true;
      if (significant) ++magnitude;
    }
    --magnitude;
    if (i < text.size() && text[i] == '.') {
      for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        --position;
        if (text[i] != '0' && !significant) {
          significant = true;
          magnitude = position;
        }
      }
    }
    if (!significant) return std::numeric_limits<long>::min();  // zero never leaves the range
    long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      const bool minus = i < text.size() && text[i] == '-';
      if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
      for (; i < text.size(); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), 1'000'000'000L);
      if (minus) exponent = -exponent;
    }
    return magnitude + exponent;
  }

 private:
  // The words of a string token's fault in this reader's errors.
  static std::string_view string_fault(json::StringTokenFault fault) {
    using Fault = json::StringTokenFault;
    switch (fault) {
      case Fault::not_a_string:
        return "expected a string";
      case Fault::unterminated:
      case Fault::escape_at_end:
        return "unterminated string";
      case Fault::control_character:
        return "control character in a string";
      case Fault::invalid_utf8:
        return "invalid UTF-8 in a string";
      case Fault::invalid_escape:
        return "invalid escape";
      case Fault::short_hex:
        return "short \\u escape";
      case Fault::invalid_hex:
        return "invalid \\u escape";
      case Fault::lone_low_surrogate:
      case Fault::missing_low_surrogate:
      case Fault::invalid_low_surrogate:
        return "lone surrogate escape";
    }
    return "invalid string";
  }

  std::string_view text_;
  const char* at_;
  const char* end_;
  std::string error_;
};

// Typed values of the record, each with the name of its member for the error text.
bool read_text(JsonReader& in, std::string_view name, std::string& out) {
  return in.read_string(out) || in.fail(fmt::format("member \"{}\": expected a text", name));
}

bool read_bool(JsonReader& in, std::string_view name, bool& out) {
  if (in.take_literal("true")) {
    out = true;
    return true;
  }
  if (in.take_literal("false")) {
    out = false;
    return true;
  }
  return in.fail(fmt::format("member \"{}\": expected a boolean", name));
}

template <class Unsigned>
bool read_unsigned(JsonReader& in, std::string_view name, Unsigned& out) {
  NumberToken number;
  if (!in.read_number(number)) return in.fail(fmt::format("member \"{}\": expected a number", name));
  const auto [end, ec] = std::from_chars(number.text.data(), number.text.data() + number.text.size(), out);
  if (number.negative || !number.integral || ec != std::errc() ||
      end != number.text.data() + number.text.size()) {
    return in.fail(fmt::format("member \"{}\": expected an unsigned whole number in range", name));
  }
  return true;
}

bool read_double(JsonReader& in, std::string_view name, double& out) {
  NumberToken number;
  if (!in.read_number(number)) return in.fail(fmt::format("member \"{}\": expected a number", name));
  if (!JsonReader::to_double(number, out))
    return in.fail(fmt::format("member \"{}\": number out of range", name));
  return true;
}

// An optional member: null counts as absent.
template <class T, class Read>
bool read_optional(JsonReader& in, std::optional<T>& out, Read read) {
  if (in.take_literal("null")) {
    out.reset();
    return true;
  }
  return read(out.emplace());
}

// Reads the members of an object. `member(name)` reads the value of a known member and gives
// true, gives false after a failure, or nullopt for a name the record ignores (whose value is
// then checked and skipped). A name that occurs twice fails.
template <std::size_t KnownCount, class Member>
bool read_object(JsonReader& in, const std::array<std::string_view, KnownCount>& known, Member member) {
  if (!in.expect('{')) return false;
  if (in.take('}')) return true;
  std::array<bool, KnownCount> seen{};
  NameSet others;  // names of ignored members
  std::string name;
  do {
    if (!in.read_string(name) || !in.expect(':')) return false;
    std::size_t index = 0;
    while (index < KnownCount && known[index] != name) ++index;
    if (index < KnownCount) {
      if (seen[index]) return in.fail("duplicate member \"" + name + "\"");
      seen[index] = true;
      if (!member(index)) return false;
    } else {
      if (!others.insert(name)) return in.fail("duplicate member \"" + name + "\"");
      if (!in.skip_value(1)) return false;
    }
  } while (in.take(','));
  return in.expect('}');
}

constexpr std::array<std::string_view, 4> word_members = {"start", "end", "text", "confidence"};

bool read_word(JsonReader& in, AaiWord& word) {
  bool has_start = false, has_end = false, has_text = false;
  const bool ok = read_object(in, word_members, [&](std::size_t index) {
    switch (index) {
      case 0:
        return has_start = read_unsigned(in, "start", word.start);
      case 1:
        return has_end = read_unsigned(in, "end", word.end);
      case 2:
        return has_text = read_text(in, "text", word.text);
      default:
        return read_double(in, "confidence", word.confidence);  // null rejects, absent is 0.0
    }
  });
  if (!ok) return false;
  if (!has_start) return in.fail("word: missing member \"start\"");
  if (!has_end) return in.fail("word: missing member \"end\"");
  if (!has_text) return in.fail("word: missing member \"text\"");
  return true;
}

bool read_words(JsonReader& in, std::vector<AaiWord>& words) {
  if (!in.expect('[')) return in.fail("member \"words\": expected a list of words");
  if (in.take(']')) return true;
  do {
    if (!read_word(in, words.emplace_back())) return false;
  } while (in.take(','));
  return in.expect(']');
}

constexpr std::array<std::string_view, 11> turn_members = {"type",
                                                           "transcript",
                                                           "end_of_turn",
                                                           "turn_is_formatted",
                                                           "language_code",
                                                           "utterance",
                                                           "turn_order",
                                                           "words",
                                                           "end_of_turn_confidence",
                                                           "audio_duration_seconds",
                                                           "session_duration_seconds"};

// Seconds to whole milliseconds: the fraction dropped, negative or NaN as 0, saturating above.
std::uint64_t seconds_to_ms(double seconds) {
  const double ms = seconds * 1000.0;
  if (std::isnan(ms) || ms <= 0) return 0;
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

}  // namespace

std::expected<AssemblyAiTurn, std::string> parse_assembly_ai_turn(std::string_view text) {
  JsonReader in(text);
  AssemblyAiTurn turn;
  bool has_type = false;
  const auto member = [&](std::size_t index) -> bool {
    switch (index) {
      case 0:
        return has_type = read_text(in, "type", turn.type);
      case 1:
        return read_text(in, "transcript", turn.transcript);
      case 2:
        return read_bool(in, "end_of_turn", turn.end_of_turn);
      case 3:
        return read_bool(in, "turn_is_formatted", turn.turn_is_formatted);
      case 4:
        return read_optional(in, turn.language_code,
                             [&](std::string& v) { return read_text(in, "language_code", v); });
      case 5:
        return read_text(in, "utterance", turn.utterance);
      case 6:
        return read_optional(in, turn.turn_order,
                             [&](std::uint32_t& v) { return read_unsigned(in, "turn_order", v); });
      case 7:
        return read_optional(in, turn.words, [&](std::vector<AaiWord>& v) { return read_words(in, v); });
      case 8:
        return read_optional(in, turn.end_of_turn_confidence,
                             [&](double& v) { return read_double(in, "end_of_turn_confidence", v); });
      case 9:
        return read_optional(in, turn.audio_duration_seconds,
                             [&](double& v) { return read_double(in, "audio_duration_seconds", v); });
      default:
        return read_optional(in, turn.session_duration_seconds,
                             [&](double& v) { return read_double(in, "session_duration_seconds", v); });
    }
  };
  if (!in.next_is('{')) return std::unexpected(in.at_end() ? "empty message" : "expected a JSON object");
  if (!read_object(in, turn_members, member)) return std::unexpected(in.error());
  in.skip_space();
  if (!in.at_end()) return std::unexpected("unexpected text after the object");
  if (!has_type) return std::unexpected("missing member \"type\"");
  return turn;
}

std::string strip_speaker_labels(std::string_view input) {
  // One pass: bytes are copied to `out`, and a label is cut from `out` when its "]" arrives.
  // Checking the end of `out` after each byte also finds a label that a removal joins from
  // text on both sides of it ("[Spea" + "[Speaker:A] " + "ker:B]").
  std::string out;
  out.reserve(input.size());
  std::size_t open = std::string::npos;  // start in `out` of the label not yet closed
  for (std::size_t i = 0; i < input.size(); ++i) {
    const char c = input[i];
    out += c;
    if (open == std::string::npos) {
      if (c == ':' && out.ends_with(speaker_label)) open = out.size() - speaker_label.size();
    } else if (c == ']') {
      out.resize(open);
      open = std::string::npos;
      if (i + 1 < input.size() && input[i + 1] == ' ') ++i;
    }
  }
  return out;  // an unclosed label and all after it stay
}

TurnMeta turn_meta(const AssemblyAiTurn& turn) {
  TurnMeta meta;
  meta.end_of_turn_confidence = turn.end_of_turn_confidence;
  meta.turn_order = turn.turn_order;
  if (turn.words) meta.words = *turn.words;
  meta.word_count = static_cast<std::uint32_t>(meta.words.size());
  if (!meta.words.empty()) {
    double sum = 0;
    for (const AaiWord& word : meta.words) sum += word.confidence;
    meta.avg_word_confidence = sum / static_cast<double>(meta.words.size());
  }
  std::uint64_t max_gap = 0;
  for (std::size_t i = 1; i < meta.words.size(); ++i) {
    const std::uint64_t start = meta.words[i].start;
    const std::uint64_t previous_end = meta.words[i - 1].end;
    if (start > previous_end) max_gap = std::max(max_gap, start - previous_end);
  }
  if (max_gap > 0) meta.max_word_gap_ms = max_gap;
  return meta;
}

MessageEvents message_events(std::string_view text) {
  MessageEvents out;
  auto parsed = parse_assembly_ai_turn(text);
  if (!parsed) {
    out.events[out.count++] = SttEvent::Error{fmt::format("Unknown message format: {}", text)};
    return out;
  }
  AssemblyAiTurn& turn = *parsed;
  turn.transcript = strip_speaker_labels(turn.transcript);
  turn.utterance = strip_speaker_labels(turn.utterance);

  if (turn.type == "Turn") {
    if (!turn.end_of_turn) {
      out.events[out.count++] =
          SttEvent::Partial{turn.utterance.empty() ? std::move(turn.transcript) : std::move(turn.utterance)};
    } else if (turn.turn_is_formatted) {
      TurnMeta meta = turn_meta(turn);
      out.events[out.count++] =
          SttEvent::Final{std::move(turn.transcript), std::move(turn.language_code), std::move(meta)};
    } else {
      TurnMeta meta = turn_meta(turn);
      out.events[out.count++] = SttEvent::UnformattedFinal{std::move(turn.transcript),
                                                           std::move(turn.language_code), std::move(meta)};
    }
    return out;
  }
  if (turn.type == "Termination") {
    std::optional<std::uint64_t> audio_ms;
    std::optional<std::uint64_t> session_ms;
    if (turn.audio_duration_seconds) audio_ms = seconds_to_ms(*turn.audio_duration_seconds);
    if (turn.session_duration_seconds) session_ms = seconds_to_ms(*turn.session_duration_seconds);
    if (audio_ms || session_ms) {
      log::info(log::target::stt, "AAI Termination: audio_duration={:.1f}s, session_duration={:.1f}s",
                turn.audio_duration_seconds.value_or(0.0), turn.session_duration_seconds.value_or(0.0));
      out.events[out.count++] = SttEvent::SessionMeta{audio_ms, session_ms};
    } else {
      log::info(log::target::stt, "AAI Termination received \u2014 session ended by provider");
    }
    out.events[out.count++] = SttEvent::SessionEnd{};
    return out;
  }
  // The session-opening message and anything else the service may send.
  out.events[out.count++] = SttEvent::Partial{};
  return out;
}

}  // namespace quillo::stt
