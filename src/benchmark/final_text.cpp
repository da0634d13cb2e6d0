// The benchmark's final-text simulation: committed turns become the text a dictation would have
// assembled, with spoken commands, list numbers, caps, title case and identifier case styles.
#include <array>

#include <fmt/core.h>

#include "benchmark/benchmark.hpp"
#include "formatting/formatting.hpp"
#include "text/text.hpp"

namespace quillo::benchmark {

namespace {

using namespace std::chrono_literals;
using spoken_commands::CaseStyle;
using spoken_commands::SpokenCommand;
using Kind = SpokenCommand::Kind;

constexpr runtime::Duration command_window = 400ms;
constexpr runtime::Duration pending_case_life = 3s;

bool within(const std::optional<runtime::TimePoint>& since, runtime::TimePoint now,
            runtime::Duration window) {
  return since && now - *since < window;
}

bool is_ascii_punctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// The turn without trailing white space and then without trailing en and em dashes.
std::string_view prepare(std::string_view turn) {
  std::string_view t = text::trim_end(turn);
  for (;;) {
    if (t.ends_with("\u2013") || t.ends_with("\u2014")) {
      t.remove_suffix(3);
    } else {
      return t;
    }
  }
}

bool ends_sentence_mark(char c) { return c == '.' || c == '!' || c == '?'; }

// The sentences of a turn that holds ". ", "! " or "? " (without their marks); empty otherwise.
std::vector<std::string> split_sentences(std::string_view t) {
  std::vector<std::string> segments;
  if (t.find(". ") == std::string_view::npos && t.find("! ") == std::string_view::npos &&
      t.find("? ") == std::string_view::npos) {
    return segments;
  }
  std::string_view rest = t;
  for (;;) {
    auto mark = rest.find_first_of(".!?");
    if (mark == std::string_view::npos || mark + 1 >= rest.size() || rest[mark + 1] != ' ') break;
    auto part = text::trim(rest.substr(0, mark));
    if (!part.empty()) segments.emplace_back(part);
    rest = text::trim_start(rest.substr(mark + 2));
  }
  rest = text::trim(rest);
  while (!rest.empty() && ends_sentence_mark(rest.back())) rest.remove_suffix(1);
  if (!rest.empty()) segments.emplace_back(rest);
  return segments;
}

std::optional<CaseStyle> spoken_style(std::string_view two_words) {
  static constexpr std::array<std::pair<std::string_view, CaseStyle>, 5> styles = {{
      {"camel case", CaseStyle::Camel},
      {"pascal case", CaseStyle::Pascal},
      {"snake case", CaseStyle::Snake},
      {"screaming snake", CaseStyle::ScreamingSnake},
      {"kebab case", CaseStyle::Kebab},
  }};
  for (const auto& [phrase, style] : styles) {
    if (phrase == two_words) return style;
  }
  return std::nullopt;
}

// Adds a case-style output: one space first unless the text is empty or ends in a break or space.
void add_styled(std::string& final_text, std::string_view output) {
  if (!final_text.empty() && final_text.back() != '\n' && final_text.back() != ' ') final_text += ' ';
  final_text += output;
}

// The text as caps lock or a title-case request wants it; the request is used up.
std::string cased_text(std::string_view t, FinalTextState& state) {
  if (state.caps_lock) return text::to_upper(t);
  if (state.title_next) {
    state.title_next = false;
    return spoken_commands::title_case(t);
  }
  return std::string(t);
}

void plain_append(std::string_view t, FinalTextState& state, runtime::TimePoint now) {
  std::string added = cased_text(t, state);
  state.last_append = now;
  append_segment(added, state.final_text);
}

void plain_text(std::string_view t, FinalTextState& state, runtime::TimePoint now) {
  std::size_t core_end = t.size();
  while (core_end > 0 && is_ascii_punctuation(t[core_end - 1])) --core_end;
  std::string_view core = t.substr(0, core_end);
  std::string_view mark = t.substr(core_end);
  if (mark == ".") mark = {};

  if (!within(state.last_append, now, command_window)) {
    auto words = text::split_whitespace(text::trim(core));
    std::vector<std::string> normalized;
    for (auto w : words) {
      auto n = formatting::normalize_word(w);
      if (!n.empty()) normalized.push_back(std::move(n));
    }
    if (normalized.size() >= 2) {
      if (auto style = spoken_style(normalized[0] + " " + normalized[1]); style && words.size() > 2) {
        std::vector<std::string_view> rest(words.begin() + 2, words.end());
        std::string output = spoken_commands::apply_case_style(*style, rest) + std::string(mark);
        state.pending_case.reset();
        add_styled(state.final_text, output);
        state.last_append = now;
        return;
      }
    }
  }

  auto pending = std::exchange(state.pending_case, std::nullopt);
  if (pending && now - pending->second < pending_case_life) {
    auto words = text::split_whitespace(core);
    if (!words.empty()) {
      std::string output = spoken_commands::apply_case_style(pending->first, words) + std::string(mark);
      add_styled(state.final_text, output);
      state.last_append = now;
      return;
    }
  }
  plain_append(t, state, now);
}

void add_list_item(FinalTextState& state, std::uint8_t number) {
  state.list_number = number;
  if (!state.final_text.empty() && state.final_text.back() != '\n') state.final_text += '\n';
  state.final_text += fmt::format("{}. ", number);
}

// Applies a whole turn T that is a command, or handles it as plain text.
void whole_turn(std::string_view t, FinalTextState& state, runtime::TimePoint now) {
  auto command = spoken_commands::classify_spoken_command(t);
  if (!command) return plain_text(t, state, now);
  std::string& out = state.final_text;
  switch (command->kind) {
    case Kind::NewLine:
      if (within(state.last_append, now, command_window)) return plain_text(t, state, now);
      out += '\n';
      return;
    case Kind::NewParagraph:
      if (within(state.last_append, now, command_window)) return plain_text(t, state, now);
      out += "\n\n";
      state.list_number = 0;
      return;
    case Kind::Punctuation:
      if (out.ends_with(' ')) out.pop_back();
      out += command->text;
      state.last_append = now;
      return;
    case Kind::Symbol:
      out += command->text;
      state.last_append = now;
      return;
    case Kind::NumberedItem:
      return add_list_item(state, command->number);
    case Kind::NextNumber:
      return add_list_item(state,
                           state.list_number >= 99 ? 99 : static_cast<std::uint8_t>(state.list_number + 1));
    case Kind::Bullet:
      out += out.empty() || out.ends_with('\n') ? "- " : "\n- ";
      return;
    case Kind::CapsOn:
      state.caps_lock = true;
      return;
    case Kind::CapsOff:
      state.caps_lock = false;
      return;
    case Kind::TitleCase:
      state.title_next = true;
      return;
    case Kind::CaseStyle:
      if (within(state.last_append, now, command_window)) return plain_text(t, state, now);
      state.pending_case = std::pair{command->style, now};
      return;
    case Kind::UndoThat:
      return;
  }
}

}  // namespace

void append_segment(std::string_view segment, std::string& final_text) {
  if (final_text.empty()) {
    final_text = segment;
    return;
  }
  if (!segment.empty() && final_text.ends_with('.')) {
    std::string_view s = text::trim_start(segment);
    if (!s.empty()) {
      auto first = text::decode_at(s, 0);
      bool drop = text::is_lowercase(first.scalar);
      if (!drop) {
        switch (first.scalar) {
          case U'"':
          case U'\'':
          case U'(':
          case U'-':
          case U'\u2013':
          case U'\u2014':
          case U'\u2018':
          case U'\u201C':
            if (first.length < s.size()) drop = text::is_lowercase(text::decode_at(s, first.length).scalar);
            break;
          default:
            break;
        }
      }
      if (drop) final_text.pop_back();
    }
  }
  if (!(final_text.ends_with(' ') || final_text.ends_with('\n') || segment.starts_with(' ')))
    final_text += ' ';
  final_text += segment;
}

void simulate_final_pipeline(std::string_view turn, FinalTextState& state, runtime::TimePoint now) {
  std::string_view t = prepare(turn);
  auto segments = split_sentences(t);
  if (segments.size() >= 2) {
    std::vector<std::optional<SpokenCommand>> commands;
    bool any_command = false;
    for (const auto& s : segments) {
      commands.push_back(spoken_commands::classify_spoken_command(s));
      if (commands.back()) {
        any_command = true;
        break;
      }
    }
    if (any_command) {
      for (const auto& s : segments) {
        auto command = spoken_commands::classify_spoken_command(s);
        if (!command) {
          plain_append(s, state, now);
          continue;
        }
        switch (command->kind) {
          case Kind::CapsOn:
            state.caps_lock = true;
            break;
          case Kind::CapsOff:
            state.caps_lock = false;
            break;
          case Kind::TitleCase:
            state.title_next = true;
            break;
          case Kind::CaseStyle:
            state.pending_case = std::pair{command->style, now};
            break;
          case Kind::UndoThat:
            break;
          default:
            simulate_final_pipeline(s, state, now);
        }
      }
      return;
    }
  }
  whole_turn(t, state, now);
}

void simulate_final_pipeline(std::string_view turn, FinalTextState& state) {
  simulate_final_pipeline(turn, state, runtime::now());
}

}  // namespace quillo::benchmark
