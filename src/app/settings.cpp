#include "app/settings.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

#include <fmt/core.h>

#include "app/app_state.hpp"
#include "app/stt_prefetch.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "text/text.hpp"

namespace quillo::app {
namespace {

const char* enabled_text(bool enabled) { return enabled ? "enabled" : "disabled"; }

}  // namespace

std::expected<std::filesystem::path, std::string> settings_path() {
  auto folder = platform::app_data_dir();
  if (!folder) return std::unexpected(folder.error());
  return *folder / "settings.json";
}

bool is_valid_language(std::string_view code) {
  if (code == "auto") return true;
  if (code.size() < 2 || code.size() > 3) return false;
  for (char c : code) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

namespace {

// The four saved settings; any other member is the user's (or a newer version's) and is kept.
constexpr std::string_view known_keys[] = {"auto_update_on_launch", "autostart_initialized",
                                           "context_awareness", "language"};
// Far above four settings: a larger file is no settings file and is not read into memory.
constexpr std::uintmax_t max_settings_file_bytes = 64 * 1024;

bool is_known_key(std::string_view key) {
  return std::find(std::begin(known_keys), std::end(known_keys), key) != std::end(known_keys);
}

std::string larger_than_bound() { return fmt::format("larger than {} bytes", max_settings_file_bytes); }

// The file's text, refused when it is larger than the bound (before anything is read).
std::expected<std::string, std::string> read_settings_text(const std::filesystem::path& path) {
  std::error_code ec;
  if (const auto size = std::filesystem::file_size(path, ec); !ec && size > max_settings_file_bytes) {
    return std::unexpected(larger_than_bound());
  }
  return platform::read_file(path);
}

// Keeps a copy of a settings file that cannot be read as settings, so that the user's values
// survive the next save, and says so in one line. A file over the bound is moved aside whole.
void keep_damaged_settings(const std::filesystem::path& path,
                           const std::expected<std::string, std::string>& contents, std::string_view why,
                           std::string_view using_what = "using defaults") {
  const bool too_large = !contents && contents.error() == larger_than_bound();
  const auto kept =
      platform::keep_damaged_file(path, too_large ? platform::KeepAside::move : platform::KeepAside::copy);
  if (kept) {
    log::warn(log::target::lib, "settings.json cannot be read as settings ({}); {} {}, {}", why, kept->how,
              kept->path.string(), using_what);
  } else {
    log::warn(log::target::lib, "settings.json cannot be read as settings ({}); {}, no copy kept: {}", why,
              using_what, kept.error());
  }
}

// The first saved setting whose member has the wrong type, described as the reader words it.
std::optional<std::string> wrong_type(const json::Json& doc) {
  for (const std::string_view key : known_keys) {
    const auto found = doc.find(std::string(key));
    if (found == doc.end()) continue;
    const bool is_string = key == "language";
    if (is_string ? found->is_string() : found->is_boolean()) continue;
    return fmt::format("member \"{}\": expected {}, found {}", key, is_string ? "a string" : "a boolean",
                       found->is_string()   ? std::string("a string")
                       : found->is_object() ? std::string("an object")
                       : found->is_array()  ? std::string("an array")
                       : found->is_number() ? "the number " + found->dump()
                                            : found->dump());
  }
  return std::nullopt;
}

}  // namespace

Settings load_settings() {
  Settings settings;
  const auto path = settings_path();
  if (!path) return settings;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) return settings;

  const auto contents = read_settings_text(*path);
  std::optional<json::Json> doc;
  std::string why;
  if (!contents) {
    why = contents.error();
  } else if (!text::is_valid_utf8(*contents)) {
    why = "not valid UTF-8";
  } else if (auto parsed = json::parse_lenient(*contents); !parsed) {
    why = parsed.error();
  } else if (!parsed->is_object()) {
    why = "not a JSON object";
  } else {
    doc = std::move(*parsed);
  }
  if (!doc) {
    // A file that exists means an earlier launch wrote it: this is no first launch, and start
    // at login stays as the user left it.
    keep_damaged_settings(*path, contents, why);
    settings.autostart_initialized = true;
    return settings;
  }
  // A member of the wrong type takes its default and is replaced at the next save: the user's
  // file is kept aside first.
  if (auto wrong = wrong_type(*doc)) keep_damaged_settings(*path, contents, *wrong, "using defaults for it");

  const auto boolean = [&](const char* key, bool fallback) {
    auto found = doc->find(key);
    return found != doc->end() && found->is_boolean() ? found->get<bool>() : fallback;
  };
  settings.context_awareness = boolean("context_awareness", true);
  settings.autostart_initialized = boolean("autostart_initialized", false);
  settings.auto_update_on_launch = boolean("auto_update_on_launch", true);
  if (auto found = doc->find("language"); found != doc->end() && found->is_string()) {
    std::string code = found->get<std::string>();
    if (is_valid_language(code)) settings.language = std::move(code);
  }
  return settings;
}

std::expected<void, std::string> save_settings(bool context_awareness, std::string_view language,
                                               bool auto_update_on_launch) {
  const auto path = settings_path();
  if (!path) return std::unexpected(path.error());
  // json::Json keeps its keys sorted, which is the byte order the file uses.
  json::Json doc = json::Json::object();
  // Members the program does not know (a newer version's, the user's own) stay in the file.
  if (auto text = read_settings_text(*path); text && text::is_valid_utf8(*text)) {
    if (auto old = json::parse_lenient(*text); old && old->is_object()) {
      for (auto& member : old->items()) {
        if (!is_known_key(member.key())) doc[member.key()] = std::move(member.value());
      }
    }
  }
  doc["context_awareness"] = context_awareness;
  doc["autostart_initialized"] = true;
  doc["language"] = language;
  doc["auto_update_on_launch"] = auto_update_on_launch;
  if (auto written = platform::write_file_atomic(*path, json::dump_compact(doc)); !written) {
    return std::unexpected(fmt::format("Failed to save settings: {}", written.error()));
  }
  return {};
}

std::expected<void, std::string> save_settings(const SavedSettings& settings) {
  return save_settings(settings.context_awareness, settings.language, settings.auto_update_on_launch);
}

bool get_context_awareness(AppState& state) { return state.settings.context_awareness(); }

std::expected<void, std::string> set_context_awareness(AppState& state, bool enabled) {
  const auto file_lock = state.settings.lock_file();
  const SavedSettings now = state.settings.set_context_awareness(enabled);
  if (auto saved = save_settings(now); !saved) {
    log::error(log::target::lib, "{}", saved.error());
    return saved;
  }
  log::info(log::target::lib, "Context awareness {}", enabled_text(enabled));
  return {};
}

bool get_auto_update_on_launch(AppState& state) { return state.settings.auto_update_on_launch(); }

std::expected<void, std::string> set_auto_update_on_launch(AppState& state, bool enabled) {
  const auto file_lock = state.settings.lock_file();
  const SavedSettings now = state.settings.set_auto_update_on_launch(enabled);
  if (auto saved = save_settings(now); !saved) return saved;
  log::info(log::target::lib, "Auto-install updates on launch {}", enabled_text(enabled));
  return {};
}

std::string get_language(AppState& state) { return state.settings.language(); }

std::expected<void, std::string> set_language(AppState& state, std::string language) {
  if (!is_valid_language(language)) return std::unexpected(fmt::format("Invalid language: {}", language));
  const auto file_lock = state.settings.lock_file();
  const SavedSettings now = state.settings.set_language(language);
  auto saved = save_settings(now);
  // A speech token fetched for the old language must not be used, saved or not.
  state.account.drop_stt_token();
  if (!saved) {
    log::error(log::target::lib, "{}", saved.error());
    return saved;
  }
  log::info(log::target::lib, "Language set to {}", language);
  return {};
}

std::optional<std::string> get_stt_provider(AppState& state) { return state.settings.stt_provider(); }

std::expected<void, std::string> set_stt_provider(AppState& state, std::optional<std::string> provider) {
  if (provider && *provider != "assemblyai") {
    return std::unexpected(fmt::format("Invalid provider: {}. Must be 'assemblyai'.", *provider));
  }
  state.settings.set_stt_provider(provider);
  state.account.drop_stt_token();
  log::info(log::target::lib, "STT provider override set to {}", log::optional_text(provider));
  return {};
}

std::optional<std::string> get_speech_model(AppState& state) { return state.settings.speech_model(); }

void set_speech_model(AppState& state, std::optional<std::string> model) {
  state.settings.set_speech_model(model);
  state.account.drop_stt_token();
  log::info(log::target::lib, "Speech model override set to {}", log::optional_text(model));
}

}  // namespace quillo::app
