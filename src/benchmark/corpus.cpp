// The corpus reader: a small JSON reader of its own that knows the position of every token, so a
// wrong field is reported with its line and column.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <set>

#include <fmt/core.h>

#include "benchmark/benchmark.hpp"
#include "benchmark/file_bytes.hpp"
#include "json/read_options.hpp"
#include "json/string_token.hpp"
#include "text/text.hpp"

namespace quillo::benchmark {

namespace {

// Thrown by fail and caught in parse_corpus. It carries a plain offset, so lines are counted only
// once an error has to be shown.
struct ReadError {
  std::string message;
  std::size_t at;  // byte offset
};

// Walks the text once with a single cursor, pos_, and stops at the first error by throwing. The
// read_ functions for single tokens expect the cursor on the token and leave it just behind; the
// expect_ functions skip white space first and check the type. The text is a view and must outlive
// the reader.
class CorpusReader {
 public:
  explicit CorpusReader(std::string_view text) : s_(text) {}

  // The root must be an array. An empty text fails with "expected value", an object with "invalid
  // type: map, expected a sequence", and an empty array gives no cases. Only white space may
  // follow the closing bracket.
  std::vector<TestCase> read_document() {
    skip_ws();
    std::vector<TestCase> cases;
    if (peek() != '[') {
      if (pos_ >= s_.size() || !starts_value()) fail("expected value", pos_);
      fail(fmt::format("invalid type: {}, expected a sequence", describe_value()), pos_);
    }
    read_sequence([&] { cases.push_back(read_test_case()); });
    skip_ws();
    if (pos_ != s_.size()) fail("trailing characters", pos_);
    return cases;
  }

  std::string position_text(std::size_t at) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return fmt::format("line {} column {}", line, at - line_start + 1);
  }

 private:
  [[noreturn]] static void fail(std::string message, std::size_t at) {
    throw ReadError{std::move(message), at};
  }

  // Past the end this gives a NUL, which matches no JSON character, so the scanning loops stop by
  // themselves. Where the end needs its own message, callers compare pos_ with the size.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool starts_value() const {
    char c = peek();
    return c == '"' || c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n' || c == '-' ||
           (c >= '0' && c <= '9');
  }

  // What the next value is, in the words of a type error ("map", "string \"x\"", "null", ...).
  // Reads nothing.
  std::string describe_value() {
    // The value is really read to describe it, then the cursor is put back. A malformed value
    // therefore throws its own error, such as "expected ident" for "tru", before a type error can
    // be built.
    std::size_t saved = pos_;
    std::string out;
    switch (peek()) {
      case '"':
        out = fmt::format("string \"{}\"", read_string());
        break;
      case '{':
        out = "map";
        break;
      case '[':
        out = "sequence";
        break;
      case 't':
      case 'f':
        out = fmt::format("boolean `{}`", read_bool());
        break;
      case 'n':
        read_literal("null");
        out = "null";
        break;
      default: {
        auto number = read_number();
        out = number.is_integer ? fmt::format("integer `{}`", number.text)
                                : fmt::format("floating point `{}`", number.text);
      }
    }
    pos_ = saved;
    return out;
  }

  // Tells a wrong type from no value at all: the number 5 where text is due gives "invalid type"
  // with the integer named, while a stray "}" gives "expected value".
  [[noreturn]] void type_error(std::string_view expected) {
    skip_ws();
    if (!starts_value()) fail("expected value", pos_);
    std::size_t at = pos_;
    fail(fmt::format("invalid type: {}, expected {}", describe_value(), expected), at);
  }

  // Compares just the length of the word, so "nullx" passes here and fails at the x, where the
  // caller looks for a separator or the end.
  void read_literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) fail("expected ident", pos_);
    pos_ += word.size();
  }

  // Anything that does not start with t is tried as "false", so callers check the first character
  // beforehand.
  bool read_bool() {
    if (peek() == 't') {
      read_literal("true");
      return true;
    }
    read_literal("false");
    return false;
  }

  struct Number {
    std::string_view text;
    bool is_integer = true;
  };

  // One number token, checked against the JSON grammar.
  Number read_number() {
    std::size_t start = pos_;
    bool integer = true;
    if (peek() == '-') ++pos_;
    // A leading zero stands alone: "01" is read as 0, and the 1 then fails where a separator is
    // expected.
    if (peek() == '0') {
      ++pos_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      fail("invalid number", pos_);
    }
    if (peek() == '.') {
      // A number counts as an integer by its spelling, not its value, so 1.0 and 1e3 are not
      // integers and expect_integer refuses them.
      integer = false;
      ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) fail("invalid number", pos_);
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      integer = false;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) fail("invalid number", pos_);
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    const std::string_view text = s_.substr(start, pos_ - start);
    // Checked here for every number token, so an oversized number is refused even inside a value
    // that skip_value drops.
    if (overflows_double(text)) fail("number out of range", start);
    return {text, integer};
  }

  // Whether a number token is beyond a double's range, which the JSON reader refuses wherever
  // it stands ("1e999", an integer of 400 digits); one too small for a double reads as 0 there.
  static bool overflows_double(std::string_view text) {
    // from_chars reports a number too large and one too small with the same code, so the digits
    // are inspected below to tell them apart.
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc::result_out_of_range) return false;
    // Out of range either way: it is too large when its first significant digit stands at
    // 10^0 or above once the exponent is applied.
    const std::size_t exponent_at = std::min(text.find_first_of("eE"), text.size());
    const std::string_view mantissa = text.substr(0, exponent_at);
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    // Skips the sign and leading zeros. Only the distance to the point is used, so a minus sign
    // does not shift the result.
    const std::size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) return false;  // zero
    // The power of ten of the first significant digit, and the exponent, saturated far past
    // any double's range.
    long long place =
        first < point ? static_cast<long long>(point - first) - 1 : -static_cast<long long>(first - point);
    long long exponent = 0;
    bool negative = false;
    // Without an exponent the start is clamped to the end of the text, so the loop has nothing to
    // read and the exponent stays 0.
    for (char c : text.substr(std::min(exponent_at + 1, text.size()))) {
      if (c == '-') negative = true;
      // The cap keeps a very long exponent from overflowing long long; at 1'000'000'000 the sign
      // of the sum below is already settled for realistic token lengths.
      if (c >= '0' && c <= '9') exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
    }
    // For "0.001e400" the first digit stands at 10^-3, and -3 + 400 = 397 means too large. For
    // "12e-400" it stands at 10^1, and 1 - 400 = -399 means too small, which is accepted.
    return place + (negative ? -exponent : exponent) >= 0;
  }

  std::string read_string() {
    if (peek() != '"') fail("expected string", pos_);
    std::string out;
    // The text was checked as UTF-8 as a whole before the reader saw it.
    const auto read = json::read_string_token(s_, pos_, out, json::Utf8::trusted);
    // Reports the offset given with the fault, not the opening quote, so the message can point
    // inside a long string.
    if (!read) fail(std::string(string_fault(read.error().fault)), read.error().at);
    pos_ = *read;
    return out;
  }

  // The words of a string token's fault in the corpus errors.
  static std::string_view string_fault(json::StringTokenFault fault) {
    using Fault = json::StringTokenFault;
    switch (fault) {
      case Fault::not_a_string:
        return "expected string";
      case Fault::unterminated:
        return "EOF while parsing a string";
      case Fault::control_character:
        return "control character found while parsing a string";
      case Fault::lone_low_surrogate:
      case Fault::invalid_low_surrogate:
        return "lone leading surrogate in hex escape";
      case Fault::missing_low_surrogate:
        return "unexpected end of hex escape";
      case Fault::escape_at_end:
      case Fault::invalid_escape:
      case Fault::short_hex:
      case Fault::invalid_hex:
      case Fault::invalid_utf8:  // not checked here
        return "invalid escape";
    }
    return "invalid escape";
  }

  // Any JSON value, checked and dropped.
  void skip_value() {
    // Dropped values go through the same token readers as kept ones, so a syntax error in an
    // unknown field still fails the whole corpus.
    skip_ws();
    switch (peek()) {
      case '"':
        read_string();
        return;
      case '{':
        // A value nobody reads: a name it repeats is no concern of the corpus.
        read_map([&](std::string_view, std::size_t) { skip_value(); }, Names::may_repeat);
        return;
      case '[':
        read_sequence([&] { skip_value(); });
        return;
      case 't':
      case 'f':
        read_bool();
        return;
      case 'n':
        read_literal("null");
        return;
      default:
        if (!starts_value()) fail("expected value", pos_);
        read_number();
    }
  }

  // One level of arrays and objects, open while it lives; deeper than json::max_depth is refused,
  // so that no value, read or skipped, recurses past it.
  class Nesting {
   public:
    // A depth equal to json::max_depth is still accepted. If this throws, the destructor does not
    // run and the count stays raised, which is harmless since the ReadError ends the read.
    explicit Nesting(CorpusReader& reader) : reader_(reader) {
      if (++reader_.depth_ > json::max_depth)
        fail(fmt::format("nesting deeper than {} levels", json::max_depth), reader_.pos_);
    }
    ~Nesting() { --reader_.depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    CorpusReader& reader_;
  };

  // "[" elements "]"; `element` reads one value and is called with the reader before it.
  template <class F>
  std::size_t read_sequence(F element) {
    // Taken before the bracket is consumed, so a depth error points at the bracket itself.
    const Nesting nesting(*this);
    ++pos_;  // '['
    skip_ws();
    std::size_t count = 0;
    if (peek() == ']') {
      ++pos_;
      return 0;
    }
    for (;;) {
      skip_ws();
      if (pos_ >= s_.size()) fail("EOF while parsing a list", pos_);
      element();
      ++count;
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        // Without this test the loop would call element on the bracket, and "[1,]" would be
        // reported as a missing value instead of a trailing comma.
        if (peek() == ']') fail("trailing comma", pos_);
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return count;
      }
      if (pos_ >= s_.size()) fail("EOF while parsing a list", pos_);
      fail("expected `,` or `]`", pos_);
    }
  }

  enum class Names { unique, may_repeat };

  // "{" members "}"; `member` is called with the key and the key's offset, the reader before the
  // value. A key given twice is refused here, for every record.
  template <class F>
  void read_map(F member, Names names = Names::unique) {
    const Nesting nesting(*this);
    ++pos_;  // '{'
    std::set<std::string, std::less<>> seen;
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      return;
    }
    for (;;) {
      skip_ws();
      if (pos_ >= s_.size()) fail("EOF while parsing an object", pos_);
      if (peek() != '"') fail("key must be a string", pos_);
      std::size_t key_at = pos_;
      std::string key = read_string();
      // The test order matters: with may_repeat the key is not inserted at all and the set stays
      // empty. The error points at the second use of the key.
      if (names == Names::unique && !seen.insert(key).second)
        fail(fmt::format("duplicate field `{}`", key), key_at);
      skip_ws();
      if (peek() != ':') fail("expected `:`", pos_);
      ++pos_;
      skip_ws();
      member(std::string_view(key), key_at);
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        if (peek() == '}') fail("trailing comma", pos_);
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return;
      }
      if (pos_ >= s_.size()) fail("EOF while parsing an object", pos_);
      fail("expected `,` or `}`", pos_);
    }
  }

  // --- typed values -------------------------------------------------------------------------

  std::string expect_string() {
    skip_ws();
    if (peek() != '"') type_error("a string");
    return read_string();
  }

  // Accepts an explicit null as no value. The expect_string fields refuse null with a type error,
  // even those that may be left out.
  std::optional<std::string> expect_optional_string() {
    skip_ws();
    if (s_.substr(pos_, 4) == "null") {
      pos_ += 4;
      return std::nullopt;
    }
    if (peek() != '"') type_error("a string");
    return read_string();
  }

  bool expect_bool() {
    skip_ws();
    if (peek() != 't' && peek() != 'f') type_error("a boolean");
    return read_bool();
  }

  // The name is the type as error messages show it and must agree with Int, since nothing checks
  // one against the other.
  template <class Int>
  Int expect_integer(std::string_view name) {
    skip_ws();
    char c = peek();
    if (!(c == '-' || (c >= '0' && c <= '9'))) type_error(name);
    std::size_t at = pos_;
    Number number = read_number();
    if (!number.is_integer) {
      fail(fmt::format("invalid type: floating point `{}`, expected {}", number.text, name), at);
    }
    Int value{};
    // from_chars refuses a value outside Int, and a minus sign when Int is unsigned: -1 for a u64
    // gives "invalid value" rather than wrapping to a huge number.
    auto [end, ec] = std::from_chars(number.text.data(), number.text.data() + number.text.size(), value);
    if (ec != std::errc() || end != number.text.data() + number.text.size()) {
      fail(fmt::format("invalid value: integer `{}`, expected {}", number.text, name), at);
    }
    return value;
  }

  std::vector<std::string> expect_string_list() {
    skip_ws();
    if (peek() != '[') type_error("a sequence");
    std::vector<std::string> out;
    read_sequence([&] { out.push_back(expect_string()); });
    return out;
  }

  // The element function must read exactly one value and leave the cursor behind it, because
  // read_sequence looks for a comma or bracket next.
  template <class T, class F>
  std::vector<T> expect_list(F element) {
    skip_ws();
    if (peek() != '[') type_error("a sequence");
    std::vector<T> out;
    read_sequence([&] { out.push_back(element()); });
    return out;
  }

  // A record from an object (named fields) or an array (fields by position). `fields` lists the
  // field names in order; `read_field(i)` reads field i's value; `required[i]` says whether it
  // must be given.
  template <std::size_t N, class F>
  void read_record(std::string_view record, const std::array<std::string_view, N>& fields,
                   const std::array<bool, N>& required, F read_field) {
    skip_ws();
    // Tracks which fields an object named, as its keys may come in any order. The array form needs
    // just a count, since its fields are filled from the front.
    std::array<bool, N> given{};
    if (peek() == '{') {
      read_map([&](std::string_view key, std::size_t) {
        for (std::size_t i = 0; i < N; ++i) {
          if (key == fields[i]) {
            read_field(i);
            given[i] = true;
            return;
          }
        }
        // An unknown key is not an error; its value is checked for syntax and dropped.
        skip_value();
      });
      for (std::size_t i = 0; i < N; ++i) {
        // The closing brace was just consumed, so pos_ - 1 points at it. Fields are tested in list
        // order, so the first missing one is named.
        if (required[i] && !given[i]) fail(fmt::format("missing field `{}`", fields[i]), pos_ - 1);
      }
      return;
    }
    if (peek() == '[') {
      std::size_t count = 0;
      bool too_many = false;
      read_sequence([&] {
        if (count < N) {
          read_field(count);
        } else {
          // Reading goes on to the end of the array so that the message can give the full length:
          // three elements for a Turn give "invalid length 3, expected struct Turn with 2
          // elements".
          too_many = true;
          skip_value();
        }
        ++count;
      });
      std::string expected = fmt::format("struct {} with {} elements", record, N);
      if (too_many) fail(fmt::format("invalid length {}, expected {}", count, expected), pos_ - 1);
      // Optional fields may be missing at the end only. A Turn of one element passes because the
      // pause is optional, while an empty array fails with length 0.
      for (std::size_t i = count; i < N; ++i) {
        if (required[i]) fail(fmt::format("invalid length {}, expected {}", count, expected), pos_ - 1);
      }
      return;
    }
    type_error(fmt::format("struct {}", record));
  }

  // The names, the required flags and the indexes in the lambda must stay in the same order, here
  // and in the other record readers. A field not given keeps the default of its type's definition.
  Turn read_turn() {
    Turn turn;
    read_record<2>("Turn", {"text", "pause_after_ms"}, {true, false}, [&](std::size_t i) {
      if (i == 0) turn.text = expect_string();
      if (i == 1) turn.pause_after_ms = expect_integer<std::uint64_t>("u64");
    });
    return turn;
  }

  CorpusSnippet read_snippet() {
    CorpusSnippet snippet;
    read_record<4>("CorpusSnippet", {"id", "trigger", "replacement", "enabled"}, {true, true, true, false},
                   [&](std::size_t i) {
                     if (i == 0) snippet.id = expect_integer<std::int64_t>("i64");
                     if (i == 1) snippet.trigger = expect_string();
                     if (i == 2) snippet.replacement = expect_string();
                     if (i == 3) snippet.enabled = expect_bool();
                   });
    return snippet;
  }

  // No field is required, so {} and [] both give a default context. A null does not: it is refused
  // as a wrong type.
  TestContext read_context() {
    TestContext context;
    read_record<5>("TestContext", {"language", "vocabulary", "known_emails", "style_preset", "snippets"},
                   {false, false, false, false, false}, [&](std::size_t i) {
                     if (i == 0) context.language = expect_string();
                     if (i == 1) context.vocabulary = expect_string_list();
                     if (i == 2) context.known_emails = expect_string_list();
                     if (i == 3) context.style_preset = expect_optional_string();
                     if (i == 4)
                       context.snippets = expect_list<CorpusSnippet>([&] { return read_snippet(); });
                   });
    return context;
  }

  // Only id, category, turns and expected_text are required. In the array form expected_text is
  // the sixth element, so an array of five is refused and one of six is enough. Inserting a field
  // in the middle would shift the meaning of existing array records.
  TestCase read_test_case() {
    TestCase c;
    read_record<9>("TestCase",
                   {"id", "category", "difficulty", "turns", "context", "expected_text", "expected_route",
                    "expected_score", "description"},
                   {true, true, false, true, false, true, false, false, false}, [&](std::size_t i) {
                     switch (i) {
                       case 0:
                         c.id = expect_string();
                         break;
                       case 1:
                         c.category = expect_string();
                         break;
                       case 2:
                         c.difficulty = expect_string();
                         break;
                       case 3:
                         c.turns = expect_list<Turn>([&] { return read_turn(); });
                         break;
                       case 4:
                         c.context = read_context();
                         break;
                       case 5:
                         c.expected_text = expect_string();
                         break;
                       case 6:
                         c.expected_route = expect_string();
                         break;
                       case 7:
                         c.expected_score = expect_integer<std::int32_t>("i32");
                         break;
                       case 8:
                         c.description = expect_string();
                         break;
                     }
                   });
    return c;
  }

  std::string_view s_;
  // Stays at or below the size of the text, which the substr calls rely on: they throw for a start
  // beyond the end.
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;  // arrays and objects open at pos_
};

}  // namespace

// Gives either the full list or the first error, with no partial result. The text must already be
// valid UTF-8, since read_string does not check it. The reader is created outside the try block so
// that the handler can still turn the offset into a line and column.
std::expected<std::vector<TestCase>, std::string> parse_corpus(std::string_view text) {
  CorpusReader reader(text);
  try {
    return reader.read_document();
  } catch (const ReadError& error) {
    return std::unexpected(fmt::format("{} at {}", error.message, reader.position_text(error.at)));
  }
}

// This and the two functions below only join path parts; whether anything exists there shows when
// the path is used.
std::filesystem::path corpus_path(const std::filesystem::path& root) {
  return root / "test-formatting" / "corpus.json";
}
std::filesystem::path recordings_dir(const std::filesystem::path& root) {
  return root / "test-formatting" / "recordings";
}
std::filesystem::path results_path(const std::filesystem::path& root) {
  return root / "test-formatting" / "benchmark-results.json";
}

std::expected<std::vector<TestCase>, std::string> read_corpus(const std::filesystem::path& root) {
  auto text = read_file_bytes(corpus_path(root));
  if (!text) {
    return std::unexpected(
        fmt::format("corpus.json: {} (os error {})", std::strerror(text.error()), text.error()));
  }
  // Must come before parse_corpus, whose string reader skips the UTF-8 check on the strength of
  // this one.
  if (!text::is_valid_utf8(*text)) return std::unexpected("corpus.json: stream did not contain valid UTF-8");
  auto cases = parse_corpus(*text);
  if (!cases) return std::unexpected("corpus.json: " + cases.error());
  return cases;
}

}  // namespace quillo::benchmark
