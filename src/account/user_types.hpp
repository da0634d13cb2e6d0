#pragma once
// The synchronised user data that the shared state holds: snippets (the kept form of a Quick
// Phrase, which snippet expansion reads) and writing styles. Header-only.
#include <cstdint>
#include <string>
#include <vector>

#include "formatting/formatting.hpp"

namespace quillo::account {

// id, trigger (as received), normalized (normalize_word of the trigger), replacement, word_count
// (runs of White_Space), enabled. The page sees them in that order (account/user_data.hpp).
using Snippet = formatting::Snippet;

// One writing style, kept and returned in the web service's order.
struct WritingStyle {
  std::int64_t id = 0;
  std::string app_name;                   // "appName": the style's name; save and delete name it by this
  std::string style_prompt;               // "stylePrompt": kept and returned, not used by a dictation
  std::vector<std::string> app_matchers;  // "appMatchers": texts that select the style
  std::string icon;
  bool enabled = true;
  std::string preset = "formal";  // "formal", "casual" or "minimal" (others format as formal)
  bool operator==(const WritingStyle&) const = default;
};

}  // namespace quillo::account
