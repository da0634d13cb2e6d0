/*
 * Checks the path from a service message to session events, from the inside out. Label stripping,
 * word figures and message parsing are tested as plain functions, with the parser also compared
 * against a strict JSON reader on randomly damaged messages. The receive task is then run over a
 * scripted frame source that replaces the socket, with its events read through a channel. The task
 * tests run on virtual time and use a shared flag to stand for the sender's ForceEndpoint.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cmath>
#include <deque>
#include <random>

#include "event_printer.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "stt/stt.hpp"

namespace quillo::stt {
namespace {

using Events = std::vector<SttEvent>;
using Final = SttEvent::Final;
using Partial = SttEvent::Partial;
using UnformattedFinal = SttEvent::UnformattedFinal;
using Error = SttEvent::Error;
using SessionMeta = SttEvent::SessionMeta;
using SessionEnd = SttEvent::SessionEnd;

// The result is kept in a named local because the view is read twice and must outlive the copy
// into the vector.
Events events_of(std::string_view text) {
  MessageEvents out = message_events(text);
  return Events(out.view().begin(), out.view().end());
}

// Gets its figures from turn_meta itself, so tests using it for expected values check how events
// carry the figures, not the arithmetic; TurnMeta.WordFiguresAndGaps covers that. The word list is
// always present here, even when empty.
TurnMeta meta_of(std::vector<AaiWord> words, std::optional<std::uint32_t> order = std::nullopt,
                 std::optional<double> confidence = std::nullopt) {
  AssemblyAiTurn turn;
  turn.words = std::move(words);
  turn.turn_order = order;
  turn.end_of_turn_confidence = confidence;
  return turn_meta(turn);
}

TEST(SpeakerLabels, AreRemovedWithTheSpaceAfterThem) {
  // At most one space goes with a label, so two spaces leave one. A label without its closing
  // bracket is ordinary text. In the joined case, cutting "[Speaker: X]" turns the rest into
  // "[Speaker: Y] z", which is cut again to "z".
  const std::pair<const char*, const char*> cases[] = {
      {"[Speaker: A] Hello [Speaker: B] there", "Hello there"},
      {"[Speaker:B]hi", "hi"},
      {"Hello [Speaker: B]", "Hello "},
      {"[Speaker: A hello", "[Speaker: A hello"},
      {"a [Speaker: A] b [Speaker: B c", "a b [Speaker: B c"},
      {"[Spea[Speaker: X]ker: Y] z", "z"},  // a removal can join a new label; it goes too
      {"[Speaker: A]  two spaces", " two spaces"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_speaker_labels(in), out) << in;
}

// The nested input unwinds from the inside: cutting "[Speaker: 1] " forms "[Speaker: 2] ", cutting
// that forms "[Speaker: 3] ", and "x y" remains. The space after a label must go in the same step,
// or the next label would not join up.
TEST(SpeakerLabels, ManyLabelsAndJoinedOnesInOnePass) {
  std::string input;
  std::string expected;
  // The input grows to 160,000 times 15, or 2,400,000 characters. Rescanning from the start after
  // each cut would make this test extremely slow.
  for (int i = 0; i < 160000; ++i) {
    input += "[Speaker: A] w ";
    expected += "w ";
  }
  EXPECT_EQ(strip_speaker_labels(input), expected);
  // Labels that only appear once others are cut, nested three deep.
  EXPECT_EQ(strip_speaker_labels("x [Spe[Spea[Speaker: 1] ker: 2] aker: 3] y"), "x y");
  EXPECT_EQ(strip_speaker_labels("[Speaker: A] [Speaker: B] c"), "c");
}

TEST(TurnMeta, WordFiguresAndGaps) {
  // The second word starts at 250, before the first ends at 300, so that pair has no gap; an
  // unsigned subtraction there would wrap to a huge number. The other pair gives 900 - 600 = 300.
  // The average is (0.5 + 1.0 + 0.0) / 3 = 0.5.
  const TurnMeta three = meta_of({{0, 300, "a", 0.5}, {250, 600, "b", 1.0}, {900, 1000, "c", 0.0}}, 4, 0.75);
  EXPECT_EQ(three.max_word_gap_ms, 300u);
  EXPECT_EQ(three.word_count, 3u);
  EXPECT_DOUBLE_EQ(*three.avg_word_confidence, 0.5);
  EXPECT_EQ(three.turn_order, 4u);
  EXPECT_EQ(three.end_of_turn_confidence, 0.75);
  EXPECT_EQ(three.words.size(), 3u);

  // A gap needs two words, so a single word leaves it empty, while the average is that word's own
  // confidence.
  const TurnMeta one = meta_of({{10, 20, "a", 0.9}});
  EXPECT_EQ(one.avg_word_confidence, 0.9);
  EXPECT_EQ(one.max_word_gap_ms, std::nullopt);
  EXPECT_EQ(one.word_count, 1u);

  const TurnMeta touching = meta_of({{0, 300, "a", 1}, {300, 400, "b", 1}});
  EXPECT_EQ(touching.max_word_gap_ms, std::nullopt);  // a largest gap of 0 is no gap

  // An empty word list and a missing one must give the same figures: a count of 0 and an absent
  // average, not a division by zero.
  for (const TurnMeta& none : {meta_of({}), turn_meta(AssemblyAiTurn{})}) {
    EXPECT_EQ(none.word_count, 0u);
    EXPECT_EQ(none.avg_word_confidence, std::nullopt);
    EXPECT_EQ(none.max_word_gap_ms, std::nullopt);
  }
}

TEST(TurnMessages, ChooseTheirEvents) {
  // The second word has no confidence, which counts as 0.0, as the expected figures below spell
  // out.
  const std::string words = R"("words":[{"start":0,"end":300,"text":"Hello","confidence":0.9},)"
                            R"({"start":250,"end":600,"text":"there"}])";
  const TurnMeta meta = meta_of({{0, 300, "Hello", 0.9}, {250, 600, "there", 0.0}}, 2, 0.8);
  struct Case {
    const char* name;
    std::string text;
    Events expected;
  };
  // A Final needs both end_of_turn and turn_is_formatted; with the first alone the turn is an
  // UnformattedFinal. A running turn prefers its utterance, but the choice is made after labels
  // are stripped, so an utterance holding just a label gives way to the transcript. Types other
  // than "Turn" and "Termination", compared with case, give an empty Partial even when a
  // transcript is present. For times, 0.1234 s is 123.4 ms and becomes 123.
  const Case cases[] = {
      {"running turn: the transcript",
       R"({"type":"Turn","end_of_turn":false,"utterance":"","transcript":"so far"})",
       {Partial{"so far"}}},
      {"running turn: the utterance when there is one",
       R"({"type":"Turn","utterance":"so far","transcript":"so far we went"})",
       {Partial{"so far"}}},
      {"no flags at all is a running turn", R"({"type":"Turn","transcript":"x"})", {Partial{"x"}}},
      {"an utterance of only a label falls back to the transcript",
       R"({"type":"Turn","utterance":"[Speaker: A]","transcript":"[Speaker: A] hi"})",
       {Partial{"hi"}}},
      {"empty texts are passed on", R"({"type":"Turn"})", {Partial{""}}},
      {"formatted end of turn",
       R"({"type":"Turn","end_of_turn":true,"turn_is_formatted":true,"transcript":"[Speaker: A] Hello there.",)"
       R"("language_code":"en","turn_order":2,"end_of_turn_confidence":0.8,)" +
           words + "}",
       {Final{"Hello there.", "en", meta}}},
      {"unformatted end of turn",
       R"({"type":"Turn","end_of_turn":true,"turn_is_formatted":false,"transcript":"hello there","turn_order":2,)"
       R"("end_of_turn_confidence":0.8,)" +
           words + "}",
       {UnformattedFinal{"hello there", std::nullopt, meta}}},
      {"an ended turn with an empty transcript",
       R"({"type":"Turn","end_of_turn":true,"turn_is_formatted":true})",
       {Final{"", std::nullopt, TurnMeta{}}}},
      {"nulls of optional members count as absent",
       R"({"type":"Turn","end_of_turn":true,"turn_is_formatted":true,"language_code":null,"turn_order":null,)"
       R"("words":null,"end_of_turn_confidence":null,"audio_duration_seconds":null})",
       {Final{"", std::nullopt, TurnMeta{}}}},
      {"the session-opening message", R"({"type":"Begin","id":"abc","expires_at":1})", {Partial{""}}},
      {"a type in another case", R"({"type":"turn","transcript":"x"})", {Partial{""}}},
      {"Termination with both figures",
       R"({"type":"Termination","audio_duration_seconds":12.34,"session_duration_seconds":15.0})",
       {SessionMeta{12340, 15000}, SessionEnd{}}},
      {"Termination with one figure",
       R"({"type":"Termination","session_duration_seconds":2.5})",
       {SessionMeta{std::nullopt, 2500}, SessionEnd{}}},
      {"fractions of a millisecond are dropped, negatives are 0",
       R"({"type":"Termination","audio_duration_seconds":0.1234,"session_duration_seconds":-3})",
       {SessionMeta{123, 0}, SessionEnd{}}},
      {"Termination without figures", R"({"type":"Termination"})", {SessionEnd{}}},
      {"white space around the object", " \n{\"type\":\"Turn\",\"transcript\":\"a\"}\t ", {Partial{"a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(events_of(c.text), c.expected);
  }
}

TEST(TurnMessages, UnreadableOnesBecomeErrorsWithTheWholeText) {
  // Absent and null differ by member: null is refused for type, texts, flags and a word's
  // confidence, though an absent confidence is fine. Integers must fit their type, so 4294967296
  // (2^32) is one too many for turn_order and 18446744073709551616 (2^64) for a word's start.
  // Repeated names and overflowing numbers are refused even in members the reader ignores, as are
  // a lone surrogate and a cut-off UTF-8 sequence.
  const char* cases[] = {
      "",
      "not json",
      R"({"error":"Session expired"})",  // no "type"
      R"({"type":null})",
      R"({"type":"Turn","transcript":null})",
      R"({"type":"Turn","end_of_turn":null})",
      R"({"type":"Turn","end_of_turn":"true"})",
      R"({"type":"Turn","utterance":5})",
      R"({"type":"Turn","type":"Turn"})",
      R"({"type":"Turn","turn_order":-1})",
      R"({"type":"Turn","turn_order":1.5})",
      R"({"type":"Turn","turn_order":4294967296})",
      R"({"type":"Turn","end_of_turn_confidence":"high"})",
      R"({"type":"Turn","words":[{"start":0,"end":1}]})",
      R"({"type":"Turn","words":[{"start":-1,"end":1,"text":"a"}]})",
      R"({"type":"Turn","words":[{"start":0.5,"end":1,"text":"a"}]})",
      R"({"type":"Turn","words":[{"start":0,"end":1,"text":"a","confidence":null}]})",
      R"({"type":"Turn","words":[{"start":0,"end":1,"text":"a","confidence":"0.9"}]})",
      R"({"type":"Turn","words":{}})",
      R"({"type":"Termination","audio_duration_seconds":"1"})",
      R"({"type":"Turn"} {})",
      R"({"type":"Turn","x":1e400})",
      R"({"type":"Turn","x":{"a":1,"a":2}})",
      R"({"type":"Turn","words":[{"start":18446744073709551616,"end":1,"text":"a"}]})",
      R"({"type":"Turn","words":[{"start":-0,"end":1,"text":"a"}]})",
      R"({"type":"Turn","transcript":"\ud800"})",
      "{\"type\":\"Turn\",\"transcript\":\"\xC3\"}",
      R"(["Turn"])",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    log::Capture capture;
    // The event is the sole report of the problem, so it carries the text unshortened and nothing
    // goes to the log.
    EXPECT_EQ(events_of(text), Events{Error{std::string("Unknown message format: ") + text}});
    EXPECT_TRUE(capture.records().empty());
  }
  // A turn_order at the top of its range, and extra keys everywhere, are fine.
  EXPECT_EQ(
      events_of(
          R"({"type":"Turn","turn_order":4294967295,"x":[1],"words":[{"start":0,"end":1,"text":"a","y":1}]})"),
      Events{Partial{""}});
}

// One number rule for this reader and the strict JSON reader: too large is refused, too small
// to tell from zero reads as zero, for known members and ignored ones alike.
TEST(TurnMessages, NumbersOutOfRangeAsTheStrictReaderTakesThem) {
  // 400 digits exceed a double's decimal range of roughly 308 places, so these zeros force
  // overflow or underflow without an exponent.
  const std::string zeros(400, '0');
  struct Case {
    const char* name;
    std::string number;
    std::optional<double> value;  // nullopt: refused
  };
  // What counts is the value of the whole number, not the sign of its exponent. A 1 with 400 zeros
  // and e-1 is 1e399, still too large. 123 with 400 zeros and e-800 is 1.23e-398, which is below
  // the smallest double and reads as 0.
  const Case cases[] = {
      {"overflow written with e-", "1" + zeros + "e-1", std::nullopt},
      {"overflow without exponent", "1" + zeros, std::nullopt},
      {"overflow by exponent", "-2.5e309", std::nullopt},
      {"overflow with a huge exponent", "1e99999999999999999999", std::nullopt},
      {"underflow as a long fraction", "0." + zeros + "1", 0.0},
      {"underflow by exponent", "-1e-400", -0.0},
      {"underflow with a huge negative exponent", "1e-99999999999999999999", 0.0},
      {"underflow despite a large mantissa", "123" + zeros + "e-800", 0.0},
      {"long zero", "0." + zeros, 0.0},
      {"in range after a long fraction", "0.5" + zeros, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same number is placed once in a member the reader stores and once inside an ignored
    // array, since skipped values must obey the same rule.
    const std::string known = R"({"type":"Turn","end_of_turn_confidence":)" + c.number + "}";
    const std::string ignored = R"({"type":"Turn","x":[)" + c.number + "]}";
    EXPECT_EQ(json::parse_strict(known).has_value(), c.value.has_value());
    const auto turn = parse_assembly_ai_turn(known);
    EXPECT_EQ(parse_assembly_ai_turn(ignored).has_value(), c.value.has_value());
    // Fatal, because the value is dereferenced below.
    ASSERT_EQ(turn.has_value(), c.value.has_value());
    if (c.value) {
      EXPECT_EQ(turn->end_of_turn_confidence, *c.value);
      // -0.0 and 0.0 compare equal, so the sign has to be checked separately.
      EXPECT_EQ(std::signbit(*turn->end_of_turn_confidence), std::signbit(*c.value));
    }
  }
}

// Repeated names are found among many ignored members, at any depth, wherever they repeat.
TEST(TurnMessages, RepeatedNamesAmongManyIgnoredMembers) {
  // Builds one message with many names on two levels: k0, k1 and so on inside "x", and m0, m1 and
  // so on beside it. The given last member goes at the end of the inner object, after a comma, so
  // it must not be empty.
  const auto message = [](int members, const std::string& last) {
    std::string text = R"({"type":"Turn","x":{)";
    std::string top;
    for (int i = 0; i < members; ++i) {
      text += fmt::format(R"("k{}":{},)", i, i);
      top += fmt::format(R"("m{}":null,)", i);
    }
    return text + last + "}," + top + R"("end_of_turn":false})";
  };
  // A new name at the end is accepted, which shows that the refusals below come from the
  // repetition and not from the size. Comparing each of 32,000 names with all earlier ones would
  // take about 512 million comparisons per level.
  EXPECT_TRUE(parse_assembly_ai_turn(message(32000, R"("fresh":1)")).has_value());
  // Repeats of the first, an early and the very last name, so a check that looks at a part of the
  // names would fail.
  for (const char* repeated : {R"("k0":1)", R"("k3":1)", R"("k31999":1)"}) {
    SCOPED_TRACE(repeated);
    const auto turn = parse_assembly_ai_turn(message(32000, repeated));
    ASSERT_FALSE(turn.has_value());
    EXPECT_THAT(turn.error(), ::testing::HasSubstr("duplicate member"));
  }
  // The same at the top level, where ignored names stand beside the known "type".
  std::string top = R"({"type":"Turn")";
  for (int i = 0; i < 32000; ++i) top += fmt::format(R"(,"m{}":{})", i, i);
  EXPECT_TRUE(parse_assembly_ai_turn(top + "}").has_value());
  EXPECT_FALSE(parse_assembly_ai_turn(top + R"(,"m17":0})").has_value());
}

TEST(TurnMessages, TerminationLogLines) {
  struct Case {
    const char* text;
    const char* line;
  };
  // Figures are logged to one decimal, so 12.34 shows as 12.3. A missing figure is logged as 0.0
  // when the other is present, although the event keeps it absent; with neither, the line has its
  // own wording.
  const Case cases[] = {
      {R"({"type":"Termination","audio_duration_seconds":12.34,"session_duration_seconds":15.0})",
       "AAI Termination: audio_duration=12.3s, session_duration=15.0s"},
      {R"({"type":"Termination","session_duration_seconds":2.5})",
       "AAI Termination: audio_duration=0.0s, session_duration=2.5s"},
      {R"({"type":"Termination"})", "AAI Termination received \u2014 session ended by provider"},
  };
  for (const Case& c : cases) {
    log::Capture capture;
    events_of(c.text);
    // Fatal, as the record is indexed next.
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message, c.line);
    EXPECT_EQ(capture.records()[0].level, log::Level::info);
  }
}

// ---- the reader against a strict JSON parser ---------------------------------------------

// The record read from a document tree of the strict JSON reader: the reference the message
// reader must agree with.
std::optional<AssemblyAiTurn> reference_turn(const json::Json& doc) {
  using J = json::Json;
  // An empty result means the message must be refused, the counterpart of an error from
  // parse_assembly_ai_turn.
  if (!doc.is_object()) return std::nullopt;
  // Returns a pointer into the document, or null when the member is absent, so the helpers below
  // can tell absent from an explicit null.
  const auto member = [&](const J& object, const char* key) -> const J* {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  };
  // Absent leaves the default in place and counts as success. An explicit null is not a string and
  // fails.
  const auto text = [](const J* v, std::string& out) {
    if (!v) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  const auto boolean = [](const J* v, bool& out) {
    if (!v) return true;
    if (!v->is_boolean()) return false;
    out = v->get<bool>();
    return true;
  };
  // Unlike texts and flags, an optional number treats null as absent.
  const auto number = [](const J* v, std::optional<double>& out) {
    if (!v || v->is_null()) return true;
    if (!v->is_number()) return false;
    out = v->get<double>();
    return true;
  };
  AssemblyAiTurn turn;
  // The one required member: absent, null or not a string, the whole message is refused.
  const J* type = member(doc, "type");
  if (!type || !text(type, turn.type)) return std::nullopt;
  if (!text(member(doc, "transcript"), turn.transcript) || !text(member(doc, "utterance"), turn.utterance) ||
      !boolean(member(doc, "end_of_turn"), turn.end_of_turn) ||
      !boolean(member(doc, "turn_is_formatted"), turn.turn_is_formatted) ||
      !number(member(doc, "end_of_turn_confidence"), turn.end_of_turn_confidence) ||
      !number(member(doc, "audio_duration_seconds"), turn.audio_duration_seconds) ||
      !number(member(doc, "session_duration_seconds"), turn.session_duration_seconds))
    return std::nullopt;
  if (const J* v = member(doc, "language_code"); v && !v->is_null()) {
    if (!v->is_string()) return std::nullopt;
    turn.language_code = v->get<std::string>();
  }
  if (const J* v = member(doc, "turn_order"); v && !v->is_null()) {
    // The range is checked on the 64-bit value before narrowing; otherwise 4294967296 would turn
    // into 0 and be accepted.
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > 4294967295u) return std::nullopt;
    turn.turn_order = static_cast<std::uint32_t>(v->get<std::uint64_t>());
  }
  if (const J* v = member(doc, "words"); v && !v->is_null()) {
    if (!v->is_array()) return std::nullopt;
    // Created before the loop so that "words":[] yields an empty list, which is different from no
    // list at all.
    turn.words.emplace();
    for (const J& w : *v) {
      if (!w.is_object()) return std::nullopt;
      const J* start = member(w, "start");
      const J* end = member(w, "end");
      const J* word_text = member(w, "text");
      const J* confidence = member(w, "confidence");
      // Start, end and text are required in each word. Confidence may be missing and then becomes
      // 0.0, but a null is refused.
      if (!start || !start->is_number_unsigned() || !end || !end->is_number_unsigned() || !word_text ||
          !word_text->is_string() || (confidence && !confidence->is_number()))
        return std::nullopt;
      turn.words->push_back(AaiWord{start->get<std::uint64_t>(), end->get<std::uint64_t>(),
                                    word_text->get<std::string>(),
                                    confidence ? confidence->get<double>() : 0.0});
    }
  }
  return turn;
}

TEST(TurnMessages, ReaderAgreesWithTheStrictJsonParserOnMutatedMessages) {
  // Between them the seeds cover escapes and surrogate pairs, members out of order, nested ignored
  // values, extreme integers and an underflowing number. Unedited, they should parse, so a few
  // edits often leave a message that is still valid.
  const std::vector<std::string> seeds = {
      R"({"type":"Turn","turn_order":7,"end_of_turn":true,"turn_is_formatted":true,"transcript":"Hi \u00e9\ud83d\ude00 \"x\"\n",)"
      R"("end_of_turn_confidence":0.5e1,"words":[{"start":0,"end":120,"text":"Hi","confidence":-1.5E-3,"word_is_final":true},)"
      R"({"text":"there","end":300,"start":200}],"utterance":"","language_code":"en"})",
      R"( {"type":"Termination","audio_duration_seconds":12.34,"session_duration_seconds":15,"extra":{"a":[1,2,{"b":null}]}} )",
      R"({"type":"Begin","id":"abc","expires_at":1700000000,"nested":[[],{},"\/\\\b\f\r\t"]})",
      R"({"type":"Turn","end_of_turn_confidence":1e-400,"x":[123456789012345678901234567890,-0,0.0],)"
      R"("words":[{"start":18446744073709551615,"end":4294967296,"text":""}],"turn_order":4294967295})",
  };
  // Mostly JSON punctuation and the characters of numbers, literals and escapes, so edits tend to
  // hit the grammar. The last three bytes break UTF-8 when they land alone.
  const std::string alphabet = "{}[]\",:\\0123456789.eE-+ntfalsu \t\n\x80\xC3\xA9";
  // A fixed seed, drawn from with plain % and no library distribution, gives the same mutations on
  // each run, so a failure can be repeated.
  std::mt19937 random(8);
  std::size_t accepted = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string text = seeds[round % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 3);
    // Erasing could empty the text, and the position below would then be a remainder by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = random() % text.size();
      switch (random() % 3) {
        case 0:
          text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, alphabet[random() % alphabet.size()]);
          break;
        default:
          text[at] = alphabet[random() % alphabet.size()];
          break;
      }
    }
    SCOPED_TRACE(text);
    const auto ours = parse_assembly_ai_turn(text);
    const auto doc = json::parse_strict(text);
    // Where the strict parser refuses, ours must refuse too. Where it accepts, the document can
    // still be a bad turn, so reference_turn decides, and both the verdict and the full record
    // have to match.
    if (!doc) {
      EXPECT_FALSE(ours.has_value()) << "accepted JSON that the strict parser refuses";
      continue;
    }
    const auto reference = reference_turn(*doc);
    EXPECT_EQ(ours.has_value(), reference.has_value()) << (ours ? "" : ours.error());
    if (ours && reference) {
      EXPECT_EQ(*ours, *reference);
      // Counts rounds in which two records were really compared; agreement on refusals alone would
      // prove little.
      ++accepted;
    }
  }
  EXPECT_GT(accepted, 500u);  // the mutations leave enough valid messages to compare
}

// ---- the task -------------------------------------------------------------------------------

// Plays a list of socket items, then reports the stream ended.
class ScriptedSource final : public FrameSource {
 public:
  using Item = std::expected<net::WsMessage, net::WsError>;
  explicit ScriptedSource(std::deque<Item> items) : items_(std::move(items)) {}
  // Hands out one item per call. Once the list is empty, further calls keep returning the closed
  // error, which the receiver treats as a quiet end without an event.
  runtime::Task<Item> receive() override {
    if (items_.empty())
      co_return std::unexpected(net::WsError{net::WsErrorKind::closed, "connection closed"});
    // Moved into a local first, because pop_front destroys the element.
    Item item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<Item> items_;
};

ScriptedSource::Item text(std::string t) {
  net::WsMessage m;
  m.kind = net::WsMessage::Kind::text;
  m.text = std::move(t);
  return m;
}
ScriptedSource::Item binary() {
  net::WsMessage m;
  m.kind = net::WsMessage::Kind::binary;
  m.bytes = {1, 2, 3};
  return m;
}
// A missing code stands for a Close frame without a status, which the receiver handles differently
// from code 1000: the session ends but no close line is logged.
ScriptedSource::Item close(std::optional<std::uint16_t> code, std::string reason = {}) {
  net::WsMessage m;
  m.kind = net::WsMessage::Kind::close;
  m.close_code = code;
  m.close_reason = std::move(reason);
  return m;
}
// Uses the io kind, which reaches the session as an Error event, whereas the closed kind of an
// exhausted source produces none.
ScriptedSource::Item read_error(std::string message) {
  return std::unexpected(net::WsError{net::WsErrorKind::io, std::move(message)});
}

// It has no words and no language, so the expected Final carries a default TurnMeta and no
// language code.
const std::string final_turn =
    R"({"type":"Turn","end_of_turn":true,"turn_is_formatted":true,"transcript":"Done."})";

struct ReceiverRun {
  Events events;
  bool endpoint_fired = false;
};

// Runs the receiver over `items`; `flag_after` sets force_endpoint_sent once that many events
// were read, as the sender would set it meanwhile.
ReceiverRun run_receiver(std::deque<ScriptedSource::Item> items,
                         std::optional<std::size_t> flag_after = std::nullopt) {
  runtime::Runtime rt{runtime::Runtime::Options{.virtual_time = true}};
  return rt.block_on([](std::deque<ScriptedSource::Item> items,
                        std::optional<std::size_t> flag_after) -> runtime::Task<ReceiverRun> {
    // True from the start when flag_after is 0. An unset optional does not equal 0, so the flag
    // then stays false for the whole run.
    auto flag = std::make_shared<std::atomic<bool>>(flag_after == 0u);
    auto [tx, rx] = runtime::channel<SttEvent>(1);  // one slot: every event waits for the reader
    auto [signal_tx, signal_rx] = runtime::oneshot<runtime::TimePoint>();
    // The event sender and the signal sender move into the task. Its end therefore closes the
    // channel, which is what ends the read loop below.
    auto task = runtime::Runtime::current()->spawn(ws_receive_task(
        std::make_unique<ScriptedSource>(std::move(items)), flag, std::move(tx), std::move(signal_tx)));
    ReceiverRun run;
    while (auto event = co_await rx.recv()) {
      run.events.push_back(std::move(*event));
      // Set straight after the event is taken, with no await in between, so this coroutine does
      // not give way to the receiver before the flag is stored.
      if (flag_after && run.events.size() == *flag_after) flag->store(true);
    }
    co_await task.join();
    // Waiting after the join cannot hang: the signal has either been sent or its sender has gone
    // with the task, and in that case the wait returns no value.
    run.endpoint_fired = (co_await signal_rx.wait()).has_value();
    co_return run;
  }(std::move(items), flag_after));
}

TEST(TurnReceiver, HowTheStreamEnds) {
  struct Case {
    const char* name;
    std::deque<ScriptedSource::Item> items;
    Events expected;
    std::vector<std::string> logs;
  };
  // Code 1000 and a Close without a code end the session normally, while 3005 becomes an Error
  // with the same text as the log line. A plain end of stream adds no event. A Termination yields
  // its SessionEnd but reading goes on, so the late turn is still delivered and the close adds a
  // second SessionEnd.
  const Case cases[] = {
      {"normal close", {close(1000, "")}, {SessionEnd{}}, {"WebSocket closed: code=1000, reason="}},
      {"any other code is an error",
       {close(3005, "x")},
       {Error{"WebSocket closed: code=3005, reason=x"}},
       {"WebSocket closed: code=3005, reason=x"}},
      {"a Close without a code", {close(std::nullopt)}, {SessionEnd{}}, {}},
      {"a read error", {read_error("Connection reset by peer")}, {Error{"Connection reset by peer"}}, {}},
      {"the end of the stream", {}, {}, {}},
      {"nothing is read after a Close",
       {close(1000), text(final_turn)},
       {SessionEnd{}},
       {"WebSocket closed: code=1000, reason="}},
      {"binary frames change nothing",
       {binary(), text(final_turn), binary()},
       {Final{"Done.", std::nullopt, TurnMeta{}}},
       {}},
      {"a Termination does not end the task",
       {text(R"({"type":"Termination","audio_duration_seconds":12.34,"session_duration_seconds":15.0})"),
        text(R"({"type":"Turn","transcript":"late"})"), close(1000)},
       {SessionMeta{12340, 15000}, SessionEnd{}, Partial{"late"}, SessionEnd{}},
       {"AAI Termination: audio_duration=12.3s, session_duration=15.0s",
        "WebSocket closed: code=1000, reason="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    const ReceiverRun run = run_receiver(c.items);
    EXPECT_EQ(run.events, c.expected);
    std::vector<std::string> logs;
    for (const auto& r : capture.records()) {
      // The start line appears in all runs, so it is left out of the per-case logs and counted
      // once on its own below.
      if (r.message != "WS receive task started") logs.push_back(r.message);
    }
    EXPECT_EQ(logs, c.logs);
    EXPECT_EQ(capture.count("WS receive task started"), 1u);
  }
}

TEST(TurnReceiver, EndpointSignalFiresAtTheFirstFinalAfterForceEndpoint) {
  // Without turn_is_formatted the flag defaults to false, so this reads as an UnformattedFinal.
  const std::string unformatted = R"({"type":"Turn","end_of_turn":true,"transcript":"done"})";
  // Before ForceEndpoint: a Final does not fire it.
  EXPECT_FALSE(run_receiver({text(final_turn), close(1000)}).endpoint_fired);
  // After it: a Partial and an UnformattedFinal do not, the next Final does.
  EXPECT_FALSE(run_receiver({text(final_turn), text(unformatted), text(R"({"type":"Turn"})"), close(1000)}, 1)
                   .endpoint_fired);
  // The first Final is read before the flag is set and does not count; the third message is the
  // one that fires the signal.
  EXPECT_TRUE(
      run_receiver({text(final_turn), text(unformatted), text(final_turn), close(1000)}, 1).endpoint_fired);
  // With 0 the flag is set before the task starts, so the very first Final is enough.
  EXPECT_TRUE(run_receiver({text(final_turn), close(1000)}, 0).endpoint_fired);
}

TEST(TurnReceiver, EndsWhenTheSessionDropsItsEvents) {
  runtime::Runtime rt{runtime::Runtime::Options{.virtual_time = true}};
  rt.block_on([]() -> runtime::Task<void> {
    auto [tx, rx] = runtime::channel<SttEvent>(event_channel_capacity);
    std::deque<ScriptedSource::Item> items;
    // More events than the channel holds, so the task cannot simply deposit them all; it still has
    // events to send when the reader goes away.
    for (int i = 0; i < 100; ++i) items.push_back(text(final_turn));
    auto source = std::make_unique<ScriptedSource>(std::move(items));
    // No endpoint signal is passed, so the task also has to work without one.
    auto task = runtime::Runtime::current()->spawn(ws_receive_task(
        std::move(source), std::make_shared<std::atomic<bool>>(false), std::move(tx), std::nullopt));
    auto first = co_await rx.recv();
    EXPECT_TRUE(first.has_value());
    { auto gone = std::move(rx); }
    // The receiver was dropped in the block above after one event. The task must notice this and
    // finish normally instead of waiting for room that will never come.
    EXPECT_TRUE((co_await task.join()).has_value());
  }());
}

}  // namespace
}  // namespace quillo::stt
