#pragma once
// The local formatting rules: pure functions over a transcript (UTF-8 text in, UTF-8 text out).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stt/turn_types.hpp"

namespace quillo::formatting {

// ==== formatting rules I: word helpers, spoken commands, fillers, contractions, lists, complexity, questions ====

// ==== formatting rules II: vocabulary, term casing, ambiguity, homophones, e-mail, domains, times, snippets, styles ====

}  // namespace quillo::formatting
