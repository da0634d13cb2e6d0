#pragma once
// settings.json (four saved settings) and the ten settings commands. The file is one compact JSON
// object with its keys in byte order, replaced whole (through a temporary file and a rename) on
// every save. The speech provider and model overrides live in memory only.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::app {

struct AppState;
struct SavedSettings;

struct Settings {
  bool context_awareness = true;
  bool autostart_initialized = false;
  std::string language = "en";
  bool auto_update_on_launch = true;
  bool operator==(const Settings&) const = default;
};

// settings.json in the program's data folder (created with its parents); the folder's errors.
std::expected<std::filesystem::path, std::string> settings_path();

// "auto", or two or three lower-case ASCII letters.
bool is_valid_language(std::string_view code);

// Never fails: a missing file gives the defaults, a key of the wrong type (or an invalid
// language) that key's default. A file that exists but is no JSON object (unreadable, not
// UTF-8, not JSON, another value, larger than 64 KiB) is kept aside as settings.json.bad (a large
// one moved there), logged in one warn line, and gives the defaults with autostart_initialized
// true: it is no first launch. A key of the wrong type is kept aside the same way, with a warning.
Settings load_settings();

// Writes all four keys, autostart_initialized always true, beside the members of the current file
// that the program does not know. Takes no lock: callers that may run at the same time hold
// the settings' lock_file. Errors: the path's, or "Failed to save settings: {}".
std::expected<void, std::string> save_settings(bool context_awareness, std::string_view language,
                                               bool auto_update_on_launch);
std::expected<void, std::string> save_settings(const SavedSettings& settings);

// The settings commands. A failed save keeps the new value in memory and is returned.
bool get_context_awareness(AppState& state);
std::expected<void, std::string> set_context_awareness(AppState& state, bool enabled);
bool get_auto_update_on_launch(AppState& state);
std::expected<void, std::string> set_auto_update_on_launch(AppState& state, bool enabled);
std::string get_language(AppState& state);
// "Invalid language: {}" for a code that is_valid_language refuses (nothing changes then).
std::expected<void, std::string> set_language(AppState& state, std::string language);
std::optional<std::string> get_stt_provider(AppState& state);
// None clears the override; "assemblyai" sets it; anything else is
// "Invalid provider: {}. Must be 'assemblyai'." and changes nothing.
std::expected<void, std::string> set_stt_provider(AppState& state, std::optional<std::string> provider);
std::optional<std::string> get_speech_model(AppState& state);
void set_speech_model(AppState& state, std::optional<std::string> model);

}  // namespace quillo::app
