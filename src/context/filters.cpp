// Rules that tell text the user wrote from placeholders, button captions, toolbar labels and
// browser notices; and the byte reader of Scintilla editor windows.
#include <algorithm>
#include <array>

#include "context/context.hpp"
#include "text/text.hpp"

namespace quillo::context {

namespace {

// Compares trimmed, lower-cased text with fixed phrase lists and adds tests of length, word count
// and punctuation for what no list can name. Entries must be lower case, since one with a capital
// would not match. This list is matched against the whole text: "Search" is a placeholder, "Search
// results" is not.
constexpr std::array<std::string_view, 14> placeholder_phrases = {
    "reply",
    "search",
    "message",
    "reply\u2026",
    "reply...",
    "whatsapp",
    "ask anything",
    "message body",
    "send message",
    "type a message",
    "write your message here\u2026",
    "write your message here...",
    "enter in your message here",
    "the editor is not accessible at this time. to enable screen reader optimized mode, use shift+alt+f1",
};

constexpr std::array<std::string_view, 13> label_phrases = {
    "bold",
    "reply",
    "italic",
    "message",
    "send now",
    "underline",
    "formatting",
    "send message",
    "also send to",
    "composer actions",
    "schedule for later",
    "appwindow custom title bar",
    "non client input sink window",
};

// The trailing spaces matter: "also send to" on its own lacks the space and is caught by
// label_phrases instead, while this entry catches it with a name after it.
constexpr std::array<std::string_view, 3> label_prefixes = {
    "reply to thread in ",
    "also send to ",
    "the editor is not accessible at this time.",
};

constexpr std::array<std::string_view, 17> button_phrases = {
    "back",
    "home",
    "clear",
    "cancel",
    "submit",
    "reload",
    "forward",
    "post reply",
    "search icon",
    "clear input",
    "browse files",
    "browse file(s)",
    "content policy",
    "formatting help",
    "post internal note",
    "drag & drop files here",
    "choose files: no file chosen",
};

// Matched anywhere inside the text, unlike button_phrases, and only for the browsers named in
// is_useful_nearby_text.
constexpr std::array<std::string_view, 5> browser_notices = {
    "no file chosen",          "open tab in split view",
    "performance issue alert", "control your music, videos, and more",
    "energy saver is on",
};

constexpr std::array<std::string_view, 18> code_file_endings = {
    ".rs",   ".ts",  ".tsx", ".js",   ".jsx", ".py",    ".md",  ".json", ".toml",
    ".yaml", ".yml", ".go",  ".java", ".kt",  ".swift", ".css", ".html", ".sql",
};

constexpr std::string_view code_punctuation = "#().:;<=>[]_{}";

template <std::size_t N>
bool is_one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Line endings normalised, white-space runs collapsed to single spaces, trimmed.
std::string collapse_whitespace(std::string_view text) {
  const std::string normalized = normalize_line_endings(text);
  std::string out;
  for (const std::string_view word : text::split_whitespace(normalized)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace

// Missing text counts as a placeholder, so callers need no separate test for it.
bool is_placeholder_text(const std::optional<std::string>& text) {
  if (!text) return true;
  const std::string normalized = normalize_line_endings(*text);
  const std::string_view trimmed = text::trim(normalized);
  // Counts bytes: "hi" is refused, but a single three-byte character goes on to the next tests.
  if (trimmed.size() < 3) return true;
  bool only_blank = true;
  text::for_each_scalar(trimmed, [&](char32_t c, std::size_t, std::size_t) {
    // U+FEFF and U+FFFC show no text of their own but take 3 bytes each in UTF-8, so even one of
    // them gets past the length test.
    only_blank = only_blank && (text::is_whitespace(c) || c == 0xFEFF || c == 0xFFFC);
  });
  if (only_blank) return true;
  return is_one_of(text::to_lower(trimmed), placeholder_phrases);
}

// Appends at most one entry to list. The caller owns taken and must pass the same set for as long
// as duplicates are to be recognised.
void push_nearby_candidate(std::string_view app_name, std::string_view text, std::vector<std::string>& list,
                           std::unordered_set<std::string>& taken, std::size_t max_bytes) {
  const std::string candidate = collapse_whitespace(text);
  if (candidate.size() < 4) return;
  const std::size_t words = text::split_whitespace(candidate).size();
  const std::string lower = text::to_lower(candidate);
  if (is_one_of(lower, label_phrases)) return;
  for (const std::string_view prefix : label_prefixes) {
    if (lower.starts_with(prefix)) return;
  }
  const bool sentence_like = candidate.find_first_of(".?!:") != std::string::npos;
  // A text is dropped only if it fails on all four counts. "Meeting notes" (13 bytes, 2 words)
  // goes, "Done!" stays for its mark, and "src/context" stays in an editor because the slash makes
  // it look like code.
  if (candidate.size() < 24 && words < 5 && !sentence_like && !looks_like_code_text(app_name, candidate))
    return;
  // Cut first, then compared without regard to case, so long texts that differ only after
  // max_bytes count as one. The same long text cut to two different limits counts as two.
  std::string cut = truncate_bytes(candidate, max_bytes);
  if (!taken.insert(text::to_lower(cut)).second) return;
  list.push_back(std::move(cut));
}

// The app name is compared exactly, in lower case. The tests run from specific to broad, and any
// single one is enough.
bool looks_like_code_text(std::string_view app_name, std::string_view text) {
  if (app_name != "cursor" && app_name != "code") return false;
  const std::string_view trimmed = text::trim(text);
  // Applies before the endings are tried, so "main.rs" with 7 bytes is refused while "index.ts"
  // with 8 is accepted.
  if (trimmed.size() < 8) return false;
  const std::string lower = text::to_lower(trimmed);
  for (const std::string_view ending : code_file_endings) {
    if (lower.ends_with(ending)) return true;
  }
  if (contains(trimmed, "::") || contains(trimmed, "/") || contains(trimmed, "\\")) return true;
  if (contains(trimmed, " > ") || contains(trimmed, " -> ") || contains(trimmed, " => ")) return true;
  const auto punctuation = std::count_if(trimmed.begin(), trimmed.end(), [](char c) {
    return code_punctuation.find(c) != std::string_view::npos;
  });
  // Counts occurrences, not different marks: "main(arg)" has two and passes.
  if (punctuation >= 2) return true;
  bool has_lower = false;
  bool has_upper = false;
  text::for_each_scalar(trimmed, [&](char32_t c, std::size_t, std::size_t) {
    has_lower = has_lower || text::is_lowercase(c);
    has_upper = has_upper || text::is_uppercase(c);
  });
  // Broad on purpose of catching mixed-case names: "Open file" passes as well, having both cases
  // and 9 bytes.
  return has_lower && has_upper;
}

bool is_useful_nearby_text(std::string_view app_name, std::string_view text) {
  const std::string collapsed = collapse_whitespace(text);
  if (collapsed.size() < 3) return false;
  // Rejects separators and icons such as "---", which are long enough but hold no letter or digit.
  bool has_letter_or_digit = false;
  text::for_each_scalar(collapsed, [&](char32_t c, std::size_t, std::size_t) {
    has_letter_or_digit = has_letter_or_digit || text::is_alphanumeric(c);
  });
  if (!has_letter_or_digit) return false;
  const std::string lower = text::to_lower(collapsed);
  if (is_one_of(lower, button_phrases)) return false;
  if (app_name == "brave" || app_name == "chrome" || app_name == "msedge") {
    for (const std::string_view notice : browser_notices) {
      if (contains(lower, notice)) return false;
    }
  }
  return true;
}

// Sends one message per byte for the half-open range from start to end, so the cost grows with its
// length; equal bounds send none.
std::optional<std::string> read_scintilla_range(platform::ForegroundWindow& windows,
                                                platform::WindowHandle window, std::int64_t start,
                                                std::int64_t end) {
  constexpr std::uint32_t sci_getcharat = 2007;
  // Must precede the reserve, where a negative length would turn into a huge unsigned size.
  if (end < start) return std::nullopt;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(end - start));
  for (std::int64_t position = start; position < end; ++position) {
    const std::intptr_t answer =
        windows.send_message(window, sci_getcharat, static_cast<std::uintptr_t>(position), 0);
    // One negative answer discards the bytes read so far; a partial text is not returned.
    if (answer < 0) return std::nullopt;
    bytes += static_cast<char>(answer & 0xFF);
  }
  // Done once on the whole buffer, because the bytes of one character arrive in separate answers
  // and can't be checked singly.
  return text::sanitize_utf8(bytes);
}

}  // namespace quillo::context
