// The context of one dictation: the field read, the Word and Notepad++ reads, the nearby
// fallback, the low-signal filters, the context text with its terms and addresses, the prompt
// and the cursor facts.
#include <algorithm>
#include <array>

#include <fmt/core.h>

#include "context/context.hpp"
#include "log/log.hpp"
#include "text/text.hpp"

namespace quillo::context {

namespace {

constexpr std::string_view context_target = "quillovoice_lib::context";
// Limits the title in the prompt only; the term and address search gets the whole title.
constexpr std::size_t title_bytes = 100;
constexpr std::size_t prompt_nearby = 5;
constexpr std::size_t field_tail_bytes = 300;
// With the caret at the start, a field shorter than this still counts as empty.
constexpr std::size_t empty_field_bytes = 200;
constexpr std::size_t before_cursor_bytes = 500;
constexpr std::size_t after_cursor_bytes = 200;

// Compared exactly with the process name, so entries must be spelled just as the target gives it.
constexpr std::array<std::string_view, 11> fallback_processes = {
    "code",   "cursor", "slack",   "opera",   "brave",        "teams",
    "chrome", "msedge", "firefox", "discord", "whatsapp.root"};
constexpr std::array<std::string_view, 5> browsers = {"chrome", "msedge", "firefox", "opera", "brave"};

template <std::size_t N>
bool is_one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Overwrites the caret, text and selection members together, so a value missing from the facts
// also clears the one the snapshot had. The element name, the class and the nearby texts stay.
void apply(const CursorFacts& facts, FieldSnapshot& snapshot) {
  snapshot.cursor_utf16_offset = facts.cursor_utf16_offset;
  snapshot.field_text = facts.field_text;
  snapshot.selected_text = facts.selected_text;
  snapshot.char_before_cursor = facts.char_before_cursor;
  snapshot.has_selection = facts.has_selection;
  snapshot.cursor_at_field_start = facts.cursor_at_field_start;
}

// A nearby text worth keeping the snapshot's list for: substantial after white space is
// collapsed.
bool qualifies(std::string_view text) {
  const std::string normalized = normalize_line_endings(text);
  const auto words = text::split_whitespace(normalized);
  // Counts the gaps as single spaces, as if the words were joined again; no words gives 0.
  std::size_t bytes = words.empty() ? 0 : words.size() - 1;
  bool punctuated = false;
  for (const auto word : words) {
    bytes += word.size();
    punctuated = punctuated || word.find_first_of(".?!:") != std::string_view::npos;
  }
  // Examples: "Send it now" has 11 bytes, three words and no mark, so it fails; "Ok: go" has only
  // 6 bytes but passes through its colon; five one-letter words pass by their number.
  return bytes >= 4 && (bytes > 23 || words.size() > 4 || punctuated);
}

bool is_low_signal_browser_field(std::string_view process, const FieldSnapshot& snapshot) {
  // Other applications are left alone even if a field there has the same class or name.
  if (!is_one_of(process, browsers)) return false;
  // A missing class or name becomes empty text, which matches none of the tests below.
  const std::string class_name = text::to_lower(text::trim(snapshot.element_class.value_or("")));
  const std::string name = text::to_lower(text::trim(snapshot.element_name.value_or("")));
  return class_name == "omniboxviewviews" || class_name.find("placeholder") != std::string::npos ||
         name == "search with google or type a url" || name == "address and search bar";
}

CursorContext cursor_facts(const FieldSnapshot& snapshot) {
  CursorContext cursor;
  const auto& field = snapshot.field_text;
  // Empty in two cases: the text was read and has no bytes, or the caret is at the start and the
  // text is unread or under 200 bytes. A caret before 150 bytes of text counts as empty, before
  // 200 bytes it does not.
  cursor.cursor_field_empty = (field && field->empty()) || (snapshot.cursor_at_field_start &&
                                                            (!field || field->size() < empty_field_bytes));
  if (field && !field->empty()) {
    // The cut moves back to a character's start: in a field of 1000 bytes it falls at 700, or at
    // 698 if a character begins there and spans 700, which keeps 302 bytes.
    cursor.field_tail =
        field->size() > field_tail_bytes
            ? field->substr(text::floor_char_boundary(*field, field->size() - field_tail_bytes))
            : *field;
  }
  if (field && !field->empty() && snapshot.cursor_utf16_offset) {
    // The caret count is applied to text whose line breaks are one LF each: in "a", CR LF, "b" a
    // count of 2 falls just before the "b".
    const std::string normalized = normalize_line_endings(*field);
    const ByteOffset at = utf16_to_byte_offset(normalized, *snapshot.cursor_utf16_offset);
    // A count beyond the text's end is not found, and both neighbouring lines then stay missing.
    // The range test also keeps substr from throwing.
    if (at.found && at.offset <= normalized.size() && text::is_char_boundary(normalized, at.offset)) {
      cursor.text_before_cursor =
          last_line_tail(std::string_view(normalized).substr(0, at.offset), before_cursor_bytes);
      cursor.text_after_cursor =
          first_line_head(std::string_view(normalized).substr(at.offset), after_cursor_bytes);
    }
  }
  cursor.char_before_cursor = snapshot.char_before_cursor;
  cursor.has_selection = snapshot.has_selection;
  cursor.cursor_at_field_start = snapshot.cursor_at_field_start;
  // Set even when nothing could be read, to tell a poor capture from the empty record.
  cursor.context_captured = true;
  return cursor;
}

}  // namespace

// The order matters: application reads and the fallback fill the snapshot first, the filters then
// clear it, and only after that are the terms, the prompt and the cursor facts taken from it.
DictationContext gather_context(const dictation::DictationTarget& target) {
  const std::string& process = target.process_name;
  FieldSnapshot snapshot = read_text_guarded();

  if (process == "winword") {
    // Word's own answer replaces what the accessibility read found; if there is none, that read
    // stands.
    if (auto facts = read_word_cursor_context()) apply(*facts, snapshot);
  }
  // Asked only when the first read gave no text, so a field already read is not overwritten.
  if (process == "notepad++" && !snapshot.field_text) {
    if (auto facts = read_notepadpp_cursor_context()) apply(*facts, snapshot);
  }

  // Runs only without a known caret, and when the field shows nothing useful or no nearby text
  // qualifies. An empty nearby list counts as none qualifying.
  if (is_one_of(process, fallback_processes) && !snapshot.cursor_utf16_offset &&
      (is_placeholder_text(snapshot.field_text) ||
       std::none_of(snapshot.nearby_texts.begin(), snapshot.nearby_texts.end(), qualifies))) {
    auto found = collect_nearby_fallback(process);
    // An empty result keeps the texts already found, weak as they may be.
    if (!found.empty()) {
      snapshot.nearby_texts = std::move(found);
      log::info(context_target, "{} nearby context fallback succeeded ({} nearby)", process,
                snapshot.nearby_texts.size());
    }
  }

  // An absent text also counts as a placeholder here, so the next flag is needed to tell it from
  // one that was really read.
  const bool shows_placeholder = is_placeholder_text(snapshot.field_text);
  // A field whose text could not be read (an application slow to answer) is not known to be empty.
  const bool read_as_placeholder = shows_placeholder && snapshot.field_text.has_value();
  if (shows_placeholder || is_low_signal_browser_field(process, snapshot)) {
    log::info(context_target, "Clearing low-signal Windows field context for '{}' (focused='{}' class='{}')",
              process, snapshot.element_name.value_or(""), snapshot.element_class.value_or(""));
    // Cleared before the context text is built, so a placeholder or address bar yields no terms or
    // addresses. The caret offset may stay: cursor_facts uses it only together with a field text.
    snapshot.field_text.reset();
    snapshot.selected_text.reset();
    snapshot.char_before_cursor.reset();
    snapshot.has_selection = false;
    // A field that shows only its placeholder holds no text: the caret stands at its start, so
    // the first word typed into it gets no leading space. Other cleared fields stay unknown.
    snapshot.cursor_at_field_start = read_as_placeholder;
  }

  // Comes after the fallback, so the texts it brought pass the same filter.
  const std::size_t nearby_before = snapshot.nearby_texts.size();
  std::erase_if(snapshot.nearby_texts,
                [&](const std::string& text) { return !is_useful_nearby_text(process, text); });
  if (snapshot.nearby_texts.size() < nearby_before) {
    log::info(context_target, "Filtered low-signal Windows nearby context for '{}' ({} -> {})", process,
              nearby_before, snapshot.nearby_texts.size());
  }

  // The parts are joined with spaces so that the last word of one and the first of the next do not
  // run into one term.
  std::string context_text = snapshot.field_text.value_or("");
  if (snapshot.selected_text) context_text += " " + *snapshot.selected_text;
  for (const auto& text : snapshot.nearby_texts) context_text += " " + text;
  context_text += " " + target.window_title;

  DictationContext context;
  context.context_terms = extract_context_terms(context_text);
  context.email_addresses = extract_email_addresses(context_text);

  std::string prompt = fmt::format("User is dictating in {}", process);
  if (!target.window_title.empty()) prompt += ", window: " + truncate_bytes(target.window_title, title_bytes);
  if (!snapshot.nearby_texts.empty()) {
    // Only the prompt is limited to five; the context text and the returned record keep the whole
    // filtered list.
    const std::size_t shown = std::min(prompt_nearby, snapshot.nearby_texts.size());
    prompt += ". Nearby text: ";
    for (std::size_t i = 0; i < shown; ++i) prompt += (i ? ", " : "") + snapshot.nearby_texts[i];
  }
  context.prompt = std::move(prompt);

  log::info(context_target, "Context extracted: {} terms from '{}' (field: {} chars, nearby: {} elements)",
            context.context_terms.size(), process, snapshot.field_text ? snapshot.field_text->size() : 0,
            snapshot.nearby_texts.size());
  // The level is tested first so that the list is not built for nothing; at most ten terms are
  // shown.
  if (log::enabled(log::Level::debug) && !context.context_terms.empty()) {
    std::string terms;
    for (std::size_t i = 0; i < std::min<std::size_t>(10, context.context_terms.size()); ++i) {
      terms += (i ? ", " : "") + log::quoted(context.context_terms[i]);
    }
    log::debug(context_target, "Context terms: [{}]", terms);
  }

  // Must follow the clearing above: a placeholder that was read now gives no text with the caret
  // at the start, which is reported as empty, while a failed read is not.
  context.cursor = cursor_facts(snapshot);
  // Moved out last, since the prompt and the log lines above still read the list.
  context.nearby_texts = std::move(snapshot.nearby_texts);
  return context;
}

// Takes the target by value and moves it into the job, so the caller's own copy need not outlive
// the wait.
runtime::Task<DictationContext> gather_context_in_background(dictation::DictationTarget target) {
  // Named, not a temporary inside co_await (see runtime.hpp).
  auto job = [target = std::move(target)] { return gather_context(target); };
  co_return co_await runtime::Runtime::current()->spawn_blocking(std::move(job));
}

}  // namespace quillo::context
