#pragma once
// Spoken editing commands: recognising a whole turn (or sentence) that is a command rather than
// text ("new line", "comma", "camel case", "undo that"), and the case conversions some of them
// ask for. Pure functions, shared by the dictation engine and the benchmark program.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::spoken_commands {

enum class CaseStyle { Camel, Pascal, Snake, ScreamingSnake, Kebab };

// One recognised command. `text` carries the character of Punctuation and the symbol of Symbol;
// `number` the item of NumberedItem (1 to 10); `style` the style of CaseStyle.
struct SpokenCommand {
  enum class Kind {
    NewLine,
    NewParagraph,
    Punctuation,
    Symbol,
    NumberedItem,
    NextNumber,
    Bullet,
    CapsOn,
    CapsOff,
    TitleCase,
    CaseStyle,
    UndoThat,
  };
  Kind kind = Kind::NewLine;
  std::string text;
  std::uint8_t number = 0;
  spoken_commands::CaseStyle style = spoken_commands::CaseStyle::Camel;

  bool operator==(const SpokenCommand&) const = default;
};

// The command that the whole text is, or none. The text's words are reduced to their lower-cased
// alphanumerics and joined by single spaces ("Caps, on" -> "caps on"); that phrase must equal a
// phrase of the command table exactly.
std::optional<SpokenCommand> classify_spoken_command(std::string_view text);

// The words written in `style`, with the full Unicode case mappings ('ß' upper-cases to "SS").
// Words with an inner capital ("iPhone", "API") keep the rest of their letters in Camel and Pascal.
std::string apply_case_style(CaseStyle style, std::span<const std::string_view> words);
std::string apply_case_style(CaseStyle style, std::span<const std::string> words);

// Every white-space-separated word with its first character upper-cased, joined by single spaces.
std::string title_case(std::string_view text);

// The key by which a final turn that repeats the previous one is recognised: trimmed, trailing
// punctuation, quotation marks, dashes, ellipses and guillemets removed, lower-cased.
std::string final_turn_key(std::string_view text);

}  // namespace quillo::spoken_commands
