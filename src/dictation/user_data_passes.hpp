#pragma once
// The user's own data applied to a dictated text line by line: vocabulary corrections and
// snippet expansion. A line feed always separates lines, so nothing matches across one.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formatting/formatting.hpp"

namespace quillo::dictation {

// The corrected text and the vocabulary terms that replaced words, each once, in byte order.
// The caller holds the vocabulary's lock.
std::pair<std::string, std::vector<std::string>> vocabulary_pass(const formatting::Vocabulary& vocabulary,
                                                                 std::string_view text);
// The expanded text and whether a snippet was put in. The caller holds the snippets' lock.
std::pair<std::string, bool> snippet_pass(const formatting::SnippetSet& snippets, std::string_view text);

}  // namespace quillo::dictation
