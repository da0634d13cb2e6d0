// The caret of Microsoft Word, read by a hidden PowerShell script through Word's automation
// interface: one compressed JSON snapshot on standard output.
#include <chrono>

#include "context/context.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "platform/processes.hpp"
#include "text/text.hpp"

namespace quillo::context {

namespace {

// Kept in whole seconds, since the timeout warning prints its count with the unit "s".
constexpr auto word_read_limit = std::chrono::seconds(3);

// Positions are Word character positions; the offset is the UTF-16 length of the text before
// the selection start.
constexpr std::string_view word_cursor_script = R"ps(
$ErrorActionPreference = 'Stop'
try { $word = [Runtime.InteropServices.Marshal]::GetActiveObject('Word.Application') } catch { exit 1 }
if ($null -eq $word) { exit 1 }
$selection = $word.Selection
if ($null -eq $selection) { exit 1 }
$range = $selection.Range
if ($null -eq $range) { exit 1 }
$doc = $range.Document
if ($null -eq $doc) { exit 1 }
$start = [int]$range.Start
$end = [int]$range.End
if ($end -lt $start) { $end = $start }
$docEnd = [int]$doc.Content.End
$snippetStart = [Math]::Max(0, $start - 900)
$snippetEnd = [Math]::Min($docEnd, $end + 500)
$snippet = [string]$doc.Range($snippetStart, $snippetEnd).Text
$before = [string]$doc.Range($snippetStart, $start).Text
$selected = $null
if ($end -gt $start) { $selected = [string]$range.Text }
[Console]::OutputEncoding = [System.Text.Encoding]::UTF8
$snapshot = [ordered]@{
  fieldValue = $snippet
  selectedText = $selected
  hasSelection = ($end -gt $start)
  cursorUtf16Offset = $before.Length
  cursorAtFieldStart = ($before.Length -eq 0)
}
$snapshot | ConvertTo-Json -Compress
)ps";

// One WordCursorSnapshot: unknown members ignored; a repeated member, a wrong type, a missing
// required member or trailing text fails.
std::optional<CursorFacts> parse_word_snapshot(std::string_view output) {
  const auto value = json::parse_strict(output);
  if (!value || !json::require_object(*value)) return std::nullopt;
  const auto field = json::require_string(*value, "fieldValue");
  // There are two levels here: the outer result says whether the member was acceptable, the inner
  // one whether there is text. The script writes null when nothing is selected, and that is a
  // valid snapshot.
  const auto selected = json::optional_string(*value, "selectedText");
  const auto has_selection = json::require_bool(*value, "hasSelection");
  const auto offset = json::require_u64(*value, "cursorUtf16Offset");
  const auto at_start = json::require_bool(*value, "cursorAtFieldStart");
  if (!field || !selected || !has_selection || !offset || !at_start) return std::nullopt;

  // The script measures the offset from the start of the snippet, not of the document, so it fits
  // field_text directly.
  CursorFacts facts{.cursor_utf16_offset = *offset,
                    .field_text = *field,
                    .selected_text = *selected,
                    .has_selection = *has_selection,
                    .cursor_at_field_start = *at_start};
  // Word ends paragraphs with a lone CR, which becomes one LF here, so the script's offset still
  // fits the normalized text.
  const std::string normalized = normalize_line_endings(*field);
  // An offset of zero or one beyond the snippet leaves char_before_cursor unset, but the other
  // facts are still returned.
  if (const ByteOffset at = utf16_to_byte_offset(normalized, *offset); at.found && at.offset > 0) {
    // The mapped offset is the end of a character, so exactly one character ends there. For
    // "ab\rc" and offset 3 the prefix is "ab\n", and the line feed is reported.
    text::for_each_scalar(std::string_view(normalized).substr(0, at.offset),
                          [&](char32_t c, std::size_t pos, std::size_t length) {
                            if (pos + length == at.offset) facts.char_before_cursor = c;
                          });
  }
  return facts;
}

}  // namespace

std::optional<CursorFacts> read_word_cursor_context() {
  // Without the user's profile nothing extra runs at start-up or mixes its output into the JSON,
  // which the strict parser would refuse. The non-interactive switch keeps a prompt from waiting
  // for an answer in a hidden window.
  const platform::ProcessRequest request{
      .program = platform::powershell_program().string(),
      .args = {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command",
               std::string(word_cursor_script)},
      .timeout = word_read_limit,
      .no_window = true,
  };
  const auto result = platform::processes()->run(request);
  if (!result) return std::nullopt;
  // Checked before the exit code and the output, because a stopped script may have written nothing
  // or only part of its snapshot.
  if (result->timed_out) {
    log::warn("quillovoice_lib::context",
              "Word cursor context read timed out after {} s; PowerShell was stopped",
              word_read_limit.count());
    return std::nullopt;
  }
  // The script exits with 1 when Word is not running or has no selection or document. That is an
  // ordinary outcome, so nothing is logged.
  if (result->exit_code != 0) return std::nullopt;
  // A zero exit code alone is not enough: success is logged only once the snapshot has passed the
  // parser.
  auto facts = parse_word_snapshot(result->stdout_text);
  if (facts) log::info("quillovoice_lib::context", "Word cursor context fallback succeeded");
  return facts;
}

}  // namespace quillo::context
