#include "dictation/final_text.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "dictation/user_data_passes.hpp"
#include "formatting/formatting.hpp"
#include "injection/injection.hpp"
#include "log/log.hpp"
#include "text/text.hpp"

namespace quillo::dictation {
namespace {

using namespace std::chrono_literals;
using spoken_commands::SpokenCommand;
using Kind = SpokenCommand::Kind;

constexpr std::string_view log_target = "quillovoice_lib::dictation";
constexpr auto recent_append = 400ms;
constexpr auto pending_style_lifetime = 3s;
constexpr std::uint8_t max_list_number = 99;

json::OrderedJson typed(std::string_view text, std::string_view type) {
  json::OrderedJson payload = json::OrderedJson::object();
  payload["text"] = std::string(text);
  payload["type"] = std::string(type);
  return payload;
}

void emit(const FinalTextServices& services, json::OrderedJson payload) {
  if (services.emit_transcript_final) services.emit_transcript_final(payload);
}

bool is_recent(const FinalTextState& state, runtime::TimePoint now) {
  return state.last_append_at &&
         std::chrono::duration_cast<std::chrono::milliseconds>(now - *state.last_append_at) < recent_append;
}

bool is_ascii_punctuation(char c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

bool ends_with_line_break(std::string_view s) { return s.ends_with('\n'); }

// Trailing white space, then trailing en and em dashes, go.
std::string_view clean_up(std::string_view text) {
  text = text::trim_end(text);
  while (text.ends_with("\u2013") || text.ends_with("\u2014")) text.remove_suffix(3);
  return text;
}

// The sentences of a turn split at a terminator followed by a space; the terminators go.
std::vector<std::string_view> split_sentences(std::string_view text) {
  std::vector<std::string_view> segments;
  std::string_view rest = text;
  while (true) {
    const std::size_t at = rest.find_first_of(".!?");
    if (at == std::string_view::npos || at + 1 >= rest.size() || rest[at + 1] != ' ') break;
    if (auto segment = text::trim(rest.substr(0, at)); !segment.empty()) segments.push_back(segment);
    rest = text::trim_start(rest.substr(at + 2));
  }
  std::string_view last = text::trim(rest);
  while (!last.empty() && (last.back() == '.' || last.back() == '!' || last.back() == '?'))
    last.remove_suffix(1);
  if (!last.empty()) segments.push_back(last);
  return segments;
}

void run_undo(const FinalTextServices& services) {
  if (!services.keys) {
    log::error(log_target, "Undo simulation failed: {}", "no key simulator");
    return;
  }
  if (auto undone = simulate_undo(*services.keys); !undone) {
    log::error(log_target, "Undo simulation failed: {}", undone.error());
  }
}

// The case style named by the first two words of a turn ("camel case user id").
std::optional<CaseStyle> leading_case_style(std::string_view first, std::string_view second) {
  static constexpr std::array<std::pair<std::string_view, CaseStyle>, 5> styles = {{
      {"camel case", CaseStyle::Camel},
      {"pascal case", CaseStyle::Pascal},
      {"snake case", CaseStyle::Snake},
      {"screaming snake", CaseStyle::ScreamingSnake},
      {"kebab case", CaseStyle::Kebab},
  }};
  const std::string phrase = std::string(first) + " " + std::string(second);
  for (const auto& [name, style] : styles) {
    if (phrase == name) return style;
  }
  return std::nullopt;
}

// The text as all-capitals or title case make it; title case is used up here.
std::string shaped_text(FinalTextState& state, std::string_view text) {
  if (state.all_caps) return text::to_upper(text);
  if (state.title_case_next) {
    state.title_case_next = false;
    return spoken_commands::title_case(text);
  }
  return std::string(text);
}

void append_numbered_item(const FinalTextServices& services, FinalText& final_text, FinalTextState& state,
                          std::uint8_t n) {
  state.list_number = n;
  const std::string label = fmt::format("{}. ", n);
  final_text.with([&](std::string& text) {
    if (!text.empty() && !ends_with_line_break(text)) text += '\n';
    text += label;
    emit(services, typed(label, "list"));
  });
}

// Ordinary text: a leading case style, a pending one, or a plain append.
void handle_ordinary_text(const FinalTextServices& services, std::string_view cleaned,
                          std::string_view language, const std::optional<std::string>& turn_language,
                          FinalText& final_text, FinalTextState& state, runtime::TimePoint now) {
  std::size_t core_end = cleaned.size();
  while (core_end > 0 && is_ascii_punctuation(cleaned[core_end - 1])) --core_end;
  const std::string_view core = cleaned.substr(0, core_end);
  std::string_view suffix = cleaned.substr(core_end);
  if (suffix == ".") suffix = {};

  std::optional<std::string> styled;
  if (!is_recent(state, now)) {
    const std::string_view trimmed = text::trim(core);
    std::vector<std::string> normalized;
    for (std::string_view word : text::split_whitespace(trimmed)) {
      if (std::string n = formatting::normalize_word(word); !n.empty()) normalized.push_back(std::move(n));
    }
    if (normalized.size() >= 2) {
      if (const auto style = leading_case_style(normalized[0], normalized[1])) {
        const std::vector<std::string_view> words = text::split_whitespace(trimmed);
        if (words.size() > 2) {
          const std::vector<std::string_view> rest(words.begin() + 2, words.end());
          styled = spoken_commands::apply_case_style(*style, rest) + std::string(suffix);
          state.pending_case_style.reset();
        }
      }
    }
  }
  if (!styled) {
    const auto pending = std::exchange(state.pending_case_style, std::nullopt);
    if (pending &&
        std::chrono::duration_cast<std::chrono::seconds>(now - pending->second) < pending_style_lifetime) {
      const std::vector<std::string_view> words = text::split_whitespace(core);
      if (!words.empty())
        styled = spoken_commands::apply_case_style(pending->first, words) + std::string(suffix);
    }
  }
  if (!styled) {
    const std::string text = shaped_text(state, cleaned);
    state.last_append_at = now;
    append_final_segment(services, text, language, turn_language, final_text);
    return;
  }
  final_text.with([&](std::string& text) {
    if (!text.empty() && !text.ends_with(' ') && !ends_with_line_break(text)) text += ' ';
    text += *styled;
  });
  emit(services, json::OrderedJson(*styled));
  state.last_append_at = now;
}

bool starts_lower(char32_t c) { return (c >= U'a' && c <= U'z') || text::is_lowercase(c); }

bool is_opening_mark(char32_t c) {
  return c == U'"' || c == U'\'' || c == U'(' || c == U'-' || c == 0x2013 || c == 0x2014 || c == 0x2018 ||
         c == 0x201C;
}

// Whether the segment goes on the sentence that ends the text: it starts with a lower-case
// letter, or with an opening mark and then one.
bool continues_sentence(std::string_view segment) {
  segment = text::trim_start(segment);
  if (segment.empty()) return false;
  const text::Decoded first = text::decode_at(segment, 0);
  if (starts_lower(first.scalar)) return true;
  if (!is_opening_mark(first.scalar) || first.length >= segment.size()) return false;
  return starts_lower(text::decode_at(segment, first.length).scalar);
}

}  // namespace

FinalTextServices final_text_services(const platform::AppHandle& app) {
  return {
      .emit_transcript_final =
          [app](const json::OrderedJson& payload) { (void)app->emit_json("transcript-final", payload); },
      .vocabulary = &app->state<app::AppState>().vocabulary,
      .keys = platform::key_simulator(),
  };
}

void handle_final_transcript(const platform::AppHandle& app, std::string_view text, std::string_view language,
                             const std::optional<std::string>& turn_language, FinalText& final_text,
                             FinalTextState& state) {
  handle_final_transcript(final_text_services(app), text, language, turn_language, final_text, state);
}

void handle_final_transcript(const FinalTextServices& services, std::string_view input,
                             std::string_view language, const std::optional<std::string>& turn_language,
                             FinalText& final_text, FinalTextState& state, runtime::TimePoint now) {
  const std::string_view cleaned = clean_up(input);

  if (cleaned.find(". ") != std::string_view::npos || cleaned.find("! ") != std::string_view::npos ||
      cleaned.find("? ") != std::string_view::npos) {
    const std::vector<std::string_view> segments = split_sentences(cleaned);
    std::vector<std::optional<SpokenCommand>> commands;
    for (std::string_view segment : segments)
      commands.push_back(spoken_commands::classify_spoken_command(segment));
    if (segments.size() >= 2 &&
        std::any_of(commands.begin(), commands.end(), [](auto& c) { return c.has_value(); })) {
      for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::optional<SpokenCommand>& command = commands[i];
        if (!command) {
          const std::string text = shaped_text(state, segments[i]);
          append_final_segment(services, text, language, turn_language, final_text);
          state.last_append_at = now;
          continue;
        }
        switch (command->kind) {
          case Kind::CapsOn:
            state.all_caps = true;
            break;
          case Kind::CapsOff:
            state.all_caps = false;
            break;
          case Kind::TitleCase:
            state.title_case_next = true;
            break;
          case Kind::CaseStyle:
            state.pending_case_style = std::pair{command->style, now};
            break;
          case Kind::UndoThat:
            log::info(log_target, "UndoThat detected in split, simulating Cmd+Z / Ctrl+Z");
            run_undo(services);
            break;
          default:
            handle_final_transcript(services, segments[i], language, turn_language, final_text, state, now);
            break;
        }
      }
      return;
    }
  }

  const std::optional<SpokenCommand> command = spoken_commands::classify_spoken_command(cleaned);
  if (!command)
    return handle_ordinary_text(services, cleaned, language, turn_language, final_text, state, now);

  switch (command->kind) {
    case Kind::NewLine:
    case Kind::NewParagraph: {
      if (is_recent(state, now)) break;
      const bool paragraph = command->kind == Kind::NewParagraph;
      const std::string_view breaks = paragraph ? "\n\n" : "\n";
      final_text.with([&](std::string& text) {
        text += breaks;
        emit(services, typed(breaks, "newline"));
      });
      if (paragraph) state.list_number = 0;
      return;
    }
    case Kind::Punctuation:
      final_text.with([&](std::string& text) {
        if (text.ends_with(' ')) text.pop_back();
        text += command->text;
        emit(services, typed(command->text, "punctuation"));
      });
      state.last_append_at = now;
      return;
    case Kind::Symbol:
      final_text.with([&](std::string& text) {
        text += command->text;
        emit(services, typed(command->text, "symbol"));
      });
      state.last_append_at = now;
      return;
    case Kind::NumberedItem:
      return append_numbered_item(services, final_text, state, command->number);
    case Kind::NextNumber: {
      const int next = state.list_number == 255 ? 255 : state.list_number + 1;
      return append_numbered_item(services, final_text, state,
                                  static_cast<std::uint8_t>(std::min<int>(next, max_list_number)));
    }
    case Kind::Bullet:
      final_text.with([&](std::string& text) {
        text += (!text.empty() && !ends_with_line_break(text)) ? "\n- " : "- ";
        emit(services, typed("- ", "list"));
      });
      return;
    case Kind::CapsOn:
      state.all_caps = true;
      return;
    case Kind::CapsOff:
      state.all_caps = false;
      return;
    case Kind::TitleCase:
      state.title_case_next = true;
      return;
    case Kind::CaseStyle:
      if (is_recent(state, now)) break;
      state.pending_case_style = std::pair{command->style, now};
      return;
    case Kind::UndoThat:
      log::info(log_target, "UndoThat detected, simulating Cmd+Z / Ctrl+Z");
      run_undo(services);
      emit(services, typed("[undo]", "command"));
      return;
  }
  // A line break or case style right after an append is taken as words.
  handle_ordinary_text(services, cleaned, language, turn_language, final_text, state, now);
}

void append_final_segment(const FinalTextServices& services, std::string_view segment,
                          std::string_view language, const std::optional<std::string>& turn_language,
                          FinalText& final_text) {
  final_text.with([&](std::string& text) {
    if (text.empty()) {
      text = segment;
      return;
    }
    if (!segment.empty() && text.ends_with('.') && continues_sentence(segment)) text.pop_back();
    if (!text.ends_with(' ') && !ends_with_line_break(text) && !segment.starts_with(' ')) text += ' ';
    text += segment;
  });

  const bool english = language == "en" || (language == "auto" && turn_language == "en");
  if (english && services.vocabulary) {
    std::string corrected = services.vocabulary->with(
        [&](const formatting::Vocabulary& vocabulary) { return vocabulary_pass(vocabulary, segment).first; });
    emit(services, json::OrderedJson(std::move(corrected)));
  } else {
    emit(services, json::OrderedJson(std::string(segment)));
  }
}

std::expected<void, std::string> simulate_undo(platform::KeySimulator& keys) {
  auto session = keys.open_session();
  if (!session) return std::unexpected(keys.name() + " init failed: " + session.error());
  const std::vector<platform::VirtualKey> released = injection::release_held_modifiers(keys, **session);
  std::expected<void, std::string> result;
  if (auto r = (*session)->key_down(platform::vk::control); !r) {
    result = std::unexpected("Key press failed: " + r.error());
  } else if (auto c = (*session)->click_char(U'z'); !c) {
    result = std::unexpected("Key click failed: " + c.error());
  } else if (auto u = (*session)->key_up(platform::vk::control); !u) {
    result = std::unexpected("Key release failed: " + u.error());
  }
  injection::send_key_events(**session, released);
  (*session)->close();
  return result;
}

}  // namespace quillo::dictation
