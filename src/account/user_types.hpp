#pragma once
// The synchronised user data that the shared state holds: snippets (the kept form of a Quick
// Phrase, as snippet expansion reads it) and writing styles. Header-only.
#include <string>
#include <vector>

#include "formatting/formatting.hpp"

namespace quillo::account {

// normalized (the trigger phrase's normalize_word form), word_count, replacement, enabled.
using Snippet = formatting::Snippet;

// One writing style; `preset` is "formal" unless the service says otherwise.
struct WritingStyle {
  std::string id;
  std::string app_name;
  std::string preset = "formal";
  std::vector<std::string> app_matchers;
  std::string style_prompt;
  std::string icon;
  bool enabled = true;
  bool operator==(const WritingStyle&) const = default;
};

}  // namespace quillo::account
