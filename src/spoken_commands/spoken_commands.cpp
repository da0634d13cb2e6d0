/*
 * Recognises a whole phrase as an editing command and rewrites words in a case style.
 * Classification reduces the input to a normalised phrase and looks it up in a table that is built
 * on first use and constant from then on. The case conversions and the turn key do not touch that
 * table; they work on the caller's words and return new strings. Nothing is remembered between
 * calls, so list numbers, pending styles and the previous turn's key are for the caller to keep.
 */
#include "spoken_commands/spoken_commands.hpp"

#include <initializer_list>
#include <unordered_map>
#include <utility>

#include "formatting/formatting.hpp"
#include "text/text.hpp"

namespace quillo::spoken_commands {
namespace {

using Kind = SpokenCommand::Kind;

SpokenCommand plain(Kind kind) { return {.kind = kind}; }
SpokenCommand punctuation(const char* c) { return {.kind = Kind::Punctuation, .text = c}; }
SpokenCommand symbol(const char* s) { return {.kind = Kind::Symbol, .text = s}; }
SpokenCommand item(std::uint8_t n) { return {.kind = Kind::NumberedItem, .number = n}; }
SpokenCommand style(CaseStyle s) { return {.kind = Kind::CaseStyle, .style = s}; }

using Table = std::unordered_map<std::string_view, SpokenCommand>;

// The keys are views, not copies, so a phrase has to outlive the table; string literals do. A
// phrase listed twice keeps its first command, because emplace leaves an existing entry alone.
void add(Table& table, std::initializer_list<std::string_view> phrases, const SpokenCommand& command) {
  for (std::string_view phrase : phrases) table.emplace(phrase, command);
}

// A whole turn or sentence that is one of these phrases (its words normalised) is a command.
// "new line" and "new paragraph" have a second table: the local formatting pass
// (formatting/voice_commands.cpp, symbol_rows) replaces them inside the collected text, where
// longer speech left them. Both run in every dictation, so a row added here usually belongs
// there too.
Table build_table() {
  // A phrase can only match if it is written as classify_spoken_command builds it: lower-case,
  // without punctuation, one space between words. Most commands also have a run-together spelling,
  // since "newline" and "new line" are different keys.
  Table t;
  add(t, {"new line", "newline"}, plain(Kind::NewLine));
  add(t, {"new paragraph", "newparagraph"}, plain(Kind::NewParagraph));
  add(t, {"comma"}, punctuation(","));
  add(t, {"colon"}, punctuation(":"));
  add(t, {"semicolon"}, punctuation(";"));
  add(t, {"period", "full stop", "fullstop"}, punctuation("."));
  add(t, {"question mark", "questionmark"}, punctuation("?"));
  add(t, {"exclamation mark", "exclamationmark", "exclamation point", "exclamationpoint"}, punctuation("!"));
  add(t,
      {"open paren", "openparen", "open parenthesis", "openparenthesis", "open parentheses",
       "openparentheses"},
      symbol("("));
  add(t,
      {"close paren", "closeparen", "close parenthesis", "closeparenthesis", "close parentheses",
       "closeparentheses"},
      symbol(")"));
  add(t, {"open bracket", "openbracket"}, symbol("["));
  add(t, {"close bracket", "closebracket"}, symbol("]"));
  add(t, {"open brace", "openbrace", "open curly", "opencurly"}, symbol("{"));
  add(t, {"close brace", "closebrace", "close curly", "closecurly"}, symbol("}"));
  // Opening and closing give the same straight mark, so the command does not tell which side was
  // spoken.
  add(t, {"open quote", "openquote", "close quote", "closequote"}, symbol("\""));
  add(t, {"hashtag", "hash sign", "hashsign"}, symbol("#"));
  add(t, {"at sign", "atsign"}, symbol("@"));
  add(t, {"plus sign", "plussign"}, symbol("+"));
  add(t, {"pipe", "pipe sign", "pipesign"}, symbol("|"));
  add(t, {"backtick"}, symbol("`"));
  add(t, {"ampersand"}, symbol("&"));
  add(t, {"dollar sign", "dollarsign"}, symbol("$"));
  add(t, {"percent sign", "percentsign"}, symbol("%"));
  add(t, {"equals sign", "equalssign"}, symbol("="));
  add(t, {"underscore"}, symbol("_"));
  add(t, {"arrow", "arrow sign", "arrowsign"}, symbol("->"));
  add(t, {"fat arrow", "fatarrow"}, symbol("=>"));
  add(t, {"double colon", "doublecolon"}, symbol("::"));
  add(t, {"ellipsis", "triple dot", "tripledot", "dot dot dot", "dotdotdot"}, symbol("..."));
  add(t, {"number one", "numberone"}, item(1));
  add(t, {"number two", "numbertwo"}, item(2));
  add(t, {"number three", "numberthree"}, item(3));
  add(t, {"number four", "numberfour"}, item(4));
  add(t, {"number five", "numberfive"}, item(5));
  add(t, {"number six", "numbersix"}, item(6));
  add(t, {"number seven", "numberseven"}, item(7));
  add(t, {"number eight", "numbereight"}, item(8));
  add(t, {"number nine", "numbernine"}, item(9));
  add(t, {"number ten", "numberten"}, item(10));
  add(t, {"next number", "nextnumber"}, plain(Kind::NextNumber));
  add(t, {"bullet point", "bulletpoint", "next bullet", "nextbullet", "next item", "nextitem"},
      plain(Kind::Bullet));
  add(t, {"caps on", "capson", "all caps", "allcaps"}, plain(Kind::CapsOn));
  add(t, {"caps off", "capsoff", "cops off", "copsoff", "no caps", "nocaps"}, plain(Kind::CapsOff));
  add(t, {"title case", "titlecase"}, plain(Kind::TitleCase));
  add(t, {"camel case", "camelcase"}, style(CaseStyle::Camel));
  add(t, {"pascal case", "pascalcase"}, style(CaseStyle::Pascal));
  add(t, {"snake case", "snakecase"}, style(CaseStyle::Snake));
  add(t, {"screaming snake", "screamingsnake"}, style(CaseStyle::ScreamingSnake));
  add(t, {"kebab case", "kebabcase"}, style(CaseStyle::Kebab));
  add(t, {"undo that", "undothat", "scratch that", "scratchthat"}, plain(Kind::UndoThat));
  return t;
}

// The static local is built by the first call, and the language makes that safe when several
// threads arrive at once. Later calls share the same constant table.
const Table& command_table() {
  static const Table table = build_table();
  return table;
}

// The first character of `word` and the rest, split at a character boundary.
std::pair<char32_t, std::string_view> split_first(std::string_view word) {
  const text::Decoded first = text::decode_at(word, 0);
  return {first.scalar, word.substr(first.length)};
}

// A following word of Camel, and every word of Pascal.
std::string capitalized_word(std::string_view word) {
  // The word must not be empty, since its first character is decoded; apply_case_style skips empty
  // words before it gets here.
  const auto [first, rest] = split_first(word);
  // Upper-casing gives a string rather than a character, because one character can become two ('ß'
  // to "SS").
  std::string out = text::upper_char(first);
  // The rest is lowered only without an inner capital: "hello" gives "Hello", while "iPhone" gives
  // "IPhone" and "API" stays "API".
  out += formatting::has_inner_uppercase(word) ? std::string(rest) : text::to_lower(rest);
  return out;
}

// Only the first letter is lowered when the word has an inner capital, so "API" becomes "aPI";
// "Hello" has none and becomes "hello" as a whole.
std::string camel_first_word(std::string_view word) {
  if (!formatting::has_inner_uppercase(word)) return text::to_lower(word);
  const auto [first, rest] = split_first(word);
  return text::lower_char(first) + std::string(rest);
}

// Separators go by position, so an empty word still gets one: "a", "", "b" with "_" gives "a__b".
// Inner capitals are not kept here: "iPhone" becomes "iphone" or "IPHONE".
std::string joined(std::span<const std::string_view> words, std::string_view separator, bool upper) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += separator;
    out += upper ? text::to_upper(words[i]) : text::to_lower(words[i]);
  }
  return out;
}

// The four ranges are the printable ASCII characters left between and around the digits and
// letters; the space (0x20) is outside them.
bool is_ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// Beyond ASCII this takes the quotation marks from 0x2018 to 0x201F, the en and em dash, the
// ellipsis and the two guillemets. Any other mark ends the stripping in final_turn_key.
bool is_trailing_mark(char32_t c) {
  return is_ascii_punctuation(c) || (c >= 0x2018 && c <= 0x201F) || c == 0x2013 || c == 0x2014 ||
         c == 0x2026 || c == 0xAB || c == 0xBB;
}

}  // namespace

std::optional<SpokenCommand> classify_spoken_command(std::string_view input) {
  const std::string_view trimmed = text::trim(input);
  if (trimmed.empty()) return std::nullopt;
  std::string phrase;
  for (std::string_view piece : text::split_whitespace(trimmed)) {
    std::string word = formatting::normalize_word(piece);
    // A piece made of punctuation alone normalises to nothing; skipping it keeps a double space
    // out of the phrase, so "new - line" still matches "new line".
    if (word.empty()) continue;
    if (!phrase.empty()) phrase += ' ';
    phrase += word;
  }
  // Sizes are in bytes. The longest phrases in the table, such as "exclamation point" and "close
  // parenthesis", have exactly 17, so a longer row needs a higher limit here or it can never
  // match. Ordinary long speech leaves before the lookup.
  if (phrase.size() < 3 || phrase.size() > 17) return std::nullopt;
  const Table& table = command_table();
  if (auto found = table.find(phrase); found != table.end()) return found->second;
  return std::nullopt;
}

// For "my", "API", "key", Camel gives "myAPIKey", Pascal "MyAPIKey", Snake "my_api_key" and Kebab
// "my-api-key". No words give an empty string in every style.
std::string apply_case_style(CaseStyle style, std::span<const std::string_view> words) {
  switch (style) {
    case CaseStyle::Camel:
    case CaseStyle::Pascal: {
      std::string out;
      for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i].empty()) continue;
        out +=
            (i == 0 && style == CaseStyle::Camel) ? camel_first_word(words[i]) : capitalized_word(words[i]);
      }
      return out;
    }
    case CaseStyle::Snake:
      return joined(words, "_", false);
    case CaseStyle::ScreamingSnake:
      return joined(words, "_", true);
    case CaseStyle::Kebab:
      return joined(words, "-", false);
  }
  // Reached only by a value that is none of the enumerators.
  return {};
}

// The views point into the caller's strings, which stay alive for the whole call. Passing views
// selects the other overload, so this does not call itself.
std::string apply_case_style(CaseStyle style, std::span<const std::string> words) {
  const std::vector<std::string_view> views(words.begin(), words.end());
  return apply_case_style(style, views);
}

// Splitting drops leading, trailing and repeated white space, line breaks included; blank input
// gives an empty string.
std::string title_case(std::string_view input) {
  std::string out;
  for (std::string_view word : text::split_whitespace(input)) {
    if (!out.empty()) out += ' ';
    out += formatting::capitalize_first(word);
  }
  return out;
}

std::string final_turn_key(std::string_view input) {
  const std::string_view trimmed = text::trim(input);
  // Offsets of the characters, so trailing marks can be dropped from the end one by one.
  std::vector<std::pair<std::size_t, char32_t>> chars;
  text::for_each_scalar(trimmed,
                        [&](char32_t c, std::size_t offset, std::size_t) { chars.emplace_back(offset, c); });
  std::size_t end = trimmed.size();
  // `end` moves back to the byte where the dropped character starts, so a multi-byte mark goes as
  // a whole. For "Yes…!" it goes from 7 to 6 to 3, and the key is "yes". Marks at the front stay,
  // and a turn of marks alone gives an empty key.
  while (!chars.empty() && is_trailing_mark(chars.back().second)) {
    end = chars.back().first;
    chars.pop_back();
  }
  return text::to_lower(trimmed.substr(0, end));
}

}  // namespace quillo::spoken_commands
