/*
 * Gives events their names as compile-time constants: C++ code uses the identifier, while the
 * string is what page code has to match. A misspelt identifier fails to compile, but a changed
 * string compiles and no longer equals the old spelling in a page. Being inline, the constants
 * need no definition in a source file, and all files that include them share the same objects.
 */
#pragma once
// The names of the events the program sends to its pages: every emit takes its name from here, and
// the pages' own list (desktop-ui/event-names.js) is checked against this one by the page tests.
#include <string_view>

namespace quillo::platform::events {

// Start-up, reachability and setup.
inline constexpr std::string_view navigate = "navigate";
// The string is the identifier with hyphens for underscores; keep to this so that either spelling
// can be found from the other.
inline constexpr std::string_view connection_status = "connection-status";
inline constexpr std::string_view permission_status = "permission-status";
inline constexpr std::string_view hotkey_error = "hotkey-error";
inline constexpr std::string_view effective_mic = "effective-mic";
inline constexpr std::string_view mic_check_level = "mic-check-level";
inline constexpr std::string_view mic_check_state = "mic-check-state";

// The account.
inline constexpr std::string_view auth_complete = "auth-complete";
inline constexpr std::string_view auth_error = "auth-error";
inline constexpr std::string_view jwt_expired = "jwt-expired";
inline constexpr std::string_view jwt_refreshed = "jwt-refreshed";

// Updates.
inline constexpr std::string_view update_available = "update-available";
// Each view covers a whole literal, so data() ends in a null character and also suits an interface
// that takes a C string.
inline constexpr std::string_view update_installing = "update-installing";
inline constexpr std::string_view update_install_failed = "update-install-failed";

// Dictation.
inline constexpr std::string_view dictation_state = "dictation-state";
inline constexpr std::string_view dictation_error = "dictation-error";
inline constexpr std::string_view dictation_notice = "dictation-notice";
inline constexpr std::string_view dictation_complete = "dictation-complete";
inline constexpr std::string_view audio_level = "audio-level";
inline constexpr std::string_view style_active = "style-active";
inline constexpr std::string_view transcript_partial = "transcript-partial";
inline constexpr std::string_view transcript_final = "transcript-final";
inline constexpr std::string_view complexity_score = "complexity-score";
inline constexpr std::string_view ambiguity_score = "ambiguity-score";
inline constexpr std::string_view format_result = "format-result";
inline constexpr std::string_view session_latency = "session-latency";
inline constexpr std::string_view usage_updated = "usage-updated";

// Command mode.
inline constexpr std::string_view command_state = "command-state";
// The prefix keeps this apart from "dictation-error"; two constants with equal strings would
// compile, yet a receiver could not tell them apart.
inline constexpr std::string_view command_error = "command-error";
inline constexpr std::string_view command_partial = "command-partial";
inline constexpr std::string_view command_instruction = "command-instruction";
inline constexpr std::string_view command_selection = "command-selection";
inline constexpr std::string_view command_result = "command-result";

// The Vezov window.
inline constexpr std::string_view pulse_hover = "pulse-hover";
inline constexpr std::string_view pulse_interactive_sync = "pulse-interactive-sync";

}  // namespace quillo::platform::events
