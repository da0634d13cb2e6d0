#pragma once
// The user's own data applied to a dictated text line by line: vocabulary corrections and
// snippet expansion (the passes of formatting/transcript.hpp). A line feed always separates
// lines, so nothing matches across one. The caller holds the vocabulary's or snippets' lock.
#include "formatting/transcript.hpp"

namespace quillo::dictation {

using formatting::snippet_pass;
using formatting::vocabulary_pass;

}  // namespace quillo::dictation
