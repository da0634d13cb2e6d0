#pragma once
// Context capture: what the focused application shows around the caret, read through the
// accessibility tree (and Word and Notepad++ directly), turned into a dictation's context
// record; the selected-text reading of command mode; and the small text helpers both share.
//
// Texts are UTF-8. Caret offsets that come from the focused application count UTF-16 code
// units and become byte offsets only where they are used. Reading never fails: every failure
// inside becomes a missing value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dictation/types.hpp"
#include "platform/accessibility.hpp"
#include "platform/foreground.hpp"
#include "runtime/runtime.hpp"

namespace quillo::context {

// ---------------------------------------------------------------------------------------------
// Records

// What a dictation knows about the caret of the field it writes into.
struct CursorContext {
  // The end of the field text: its last 300 bytes (up to 303 so as not to split a character).
  std::optional<std::string> field_tail;
  // The last non-blank line before the caret (at most about 500 bytes) and the first non-blank
  // line after it (at most 200 bytes).
  std::optional<std::string> text_before_cursor;
  std::optional<std::string> text_after_cursor;
  std::optional<char32_t> char_before_cursor;
  bool cursor_field_empty = false;
  bool has_selection = false;
  bool cursor_at_field_start = false;
  // True in every record the capture made; false in the empty record.
  bool context_captured = false;

  bool operator==(const CursorContext&) const = default;
};

// What a dictation knows about the place it writes into. The empty record is what a session
// gets with context awareness off or without a target, and what command mode passes.
struct DictationContext {
  // Proper names and mixed-case words seen around the field, at most 30.
  std::vector<std::string> context_terms;
  // E-mail addresses seen around the field, lower-cased, each once.
  std::vector<std::string> email_addresses;
  std::vector<std::string> nearby_texts;
  // "User is dictating in {app}, window: ...": present in every record the capture made.
  std::optional<std::string> prompt;
  CursorContext cursor;
  // The application name of the writing style the start matched; never set by the capture.
  std::optional<std::string> app_name;

  bool operator==(const DictationContext&) const = default;
};

// The result of one read of the focused field. Everything is empty in the empty snapshot.
struct FieldSnapshot {
  std::optional<std::string> field_text;  // raw, as the control returned it
  std::optional<std::string> selected_text;
  bool has_selection = false;
  std::optional<std::uint64_t> cursor_utf16_offset;
  bool cursor_at_field_start = false;
  std::optional<char32_t> char_before_cursor;
  std::optional<std::string> element_name;   // empty text when unreadable
  std::optional<std::string> element_class;  // the same
  std::vector<std::string> nearby_texts;     // at most 10

  bool operator==(const FieldSnapshot&) const = default;
};

// One element's text and selection.
struct ElementText {
  std::optional<std::string> text;
  std::optional<std::string> selected_text;
  bool has_selection = false;
};

// ---------------------------------------------------------------------------------------------
// Text helpers

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string truncate_bytes(std::string_view text, std::size_t max_bytes);
// CR LF becomes LF, then every remaining CR becomes LF.
std::string normalize_line_endings(std::string_view text);

struct ByteOffset {
  bool found = false;
  std::size_t offset = 0;
  bool operator==(const ByteOffset&) const = default;
};
// The byte offset where `units` UTF-16 code units of `text` end (the boundary after a character
// whose surrogate pair the count splits); not found when the text is shorter.
ByteOffset utf16_to_byte_offset(std::string_view text, std::uint64_t units);
std::size_t utf16_length(std::string_view text);
// The last non-blank line, trimmed, keeping at least its last `limit` bytes.
std::optional<std::string> last_line_tail(std::string_view text, std::size_t limit);
// The first non-blank line, trimmed, cut to at most `limit` bytes.
std::optional<std::string> first_line_head(std::string_view text, std::size_t limit);

// ---------------------------------------------------------------------------------------------
// Context terms and e-mail addresses

// Proper names and mixed-case words (at most 30, in order of first occurrence).
std::vector<std::string> extract_context_terms(std::string_view text);
// E-mail addresses, lower-cased, each once, in order of first occurrence.
std::vector<std::string> extract_email_addresses(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Reading the focused field through the accessibility tree

// Reads the focused field within 100 ms; any failure raised inside gives the empty snapshot.
FieldSnapshot read_text_guarded();
FieldSnapshot read_text();
ElementText text_from_element(platform::Element& element);
// Fills the cursor facts from the element's caret, else from its selection's start.
void read_cursor_position(platform::Element& element, FieldSnapshot& snapshot);
bool cursor_offset_from_range(platform::TextPattern& pattern, platform::TextRange& range,
                              std::string_view label, FieldSnapshot& snapshot);
platform::AxResult<std::unique_ptr<platform::Automation>> create_automation();
// Appends {"ts":<unix seconds>,"msg":"..."} to .quillo/uia-debug.jsonl under USERPROFILE.
void uia_debug_log(std::string_view message);

// The selected text of the focused application (trimmed, never empty), or nothing.
std::optional<std::string> read_selected_text();
std::optional<std::string> selection_text_of(platform::Element& element);

// ---------------------------------------------------------------------------------------------
// Filters

// True when a field shows nothing the user wrote (absent, near-empty, a placeholder phrase).
bool is_placeholder_text(const std::optional<std::string>& text);
// Normalises, filters and cuts `text` to `max_bytes` and appends it to `list` once (`taken`
// holds the lower-cased texts already accepted).
void push_nearby_candidate(std::string_view app_name, std::string_view text, std::vector<std::string>& list,
                           std::unordered_set<std::string>& taken, std::size_t max_bytes);
bool looks_like_code_text(std::string_view app_name, std::string_view text);
bool is_useful_nearby_text(std::string_view app_name, std::string_view text);
// The bytes [start, end) of a Scintilla editor window decoded as UTF-8 (U+FFFD for invalid
// sequences); nothing when end < start or the editor refuses a position.
std::optional<std::string> read_scintilla_range(platform::ForegroundWindow& windows,
                                                platform::WindowHandle window, std::int64_t start,
                                                std::int64_t end);

// ---------------------------------------------------------------------------------------------
// Dictation context capture

// The context of the field a dictation is about to write into. Never fails: every failure
// inside makes the context poorer. Blocks for the reads it makes (up to a few hundred
// milliseconds, the Word read up to 3 s).
DictationContext gather_context(const dictation::DictationTarget& target);
// The same on the run time's blocking pool, so that the workers that serve the level meter and
// the pages never wait for it.
runtime::Task<DictationContext> gather_context_in_background(dictation::DictationTarget target);

// What the Word and Notepad++ reads return in place of the snapshot's cursor facts.
struct CursorFacts {
  std::uint64_t cursor_utf16_offset = 0;
  std::string field_text;
  std::optional<std::string> selected_text;
  std::optional<char32_t> char_before_cursor;
  bool has_selection = false;
  bool cursor_at_field_start = false;

  bool operator==(const CursorFacts&) const = default;
};

// The caret, text around it and selection of the running Word, from a hidden PowerShell
// process (bounded at 3 s); nothing on any failure.
std::optional<CursorFacts> read_word_cursor_context();
// The same from the Scintilla editor that has the focus in the foreground window's thread.
std::optional<CursorFacts> read_notepadpp_cursor_context(platform::ForegroundWindow& windows);
std::optional<CursorFacts> read_notepadpp_cursor_context();

// Texts of the elements around the focused one, walked for a short, bounded time.
std::vector<std::string> collect_nearby_fallback(std::string_view process_name);

}  // namespace quillo::context
