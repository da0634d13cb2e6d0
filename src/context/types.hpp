#pragma once
// Plain records of the context capture that other folders read: the speech connection reads
// the context terms and the application name of a dictation's context. Header-only, no
// dependencies beyond the standard library.
#include <optional>
#include <string>
#include <vector>

namespace quillo::context {

// What a dictation knows about the place it writes into. The empty record (no terms, no
// application name) is what a session gets with context awareness off, and what command mode
// passes.
struct DictationContext {
  // Proper names and mixed-case words seen around the focused field, in the order gathered.
  std::vector<std::string> context_terms;
  // The target application's name; set by the dictation start, never by the capture itself.
  std::optional<std::string> app_name;

  bool operator==(const DictationContext&) const = default;
};

}  // namespace quillo::context
