// The native commands, one line each: name, body, and the argument kinds in reading order.
// Bodies live with their subsystems; the table only connects them.

// g++ 12 warns that the optional list of texts that read_arguments moves out of may be used
// uninitialised; it is read only when it holds a value.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "ipc/command_table.hpp"

#include "account/problem_reports.hpp"
#include "account/profile.hpp"
#include "account/sign_in.hpp"
#include "account/snippet_sync.hpp"
#include "account/style_sync.hpp"
#include "account/tokens.hpp"
#include "account/vocabulary_files.hpp"
#include "account/vocabulary_sync.hpp"
#include "app/app_state.hpp"
#include "app/audio_commands.hpp"
#include "app/audio_cue_commands.hpp"
#include "app/autostart.hpp"
#include "app/mic_check.hpp"
#include "command_mode/command_mode.hpp"
#include "dictation/dictation.hpp"
#include "dictation/paste_last.hpp"
#include "hotkey_actions/commands.hpp"
#include "ipc/activity_history.hpp"
#include "ipc/quillo_bar.hpp"
#include "ipc/sign_out.hpp"
#include "ipc/system_commands.hpp"
#include "net/api.hpp"
#include "vezov/pulse.hpp"

namespace quillo::ipc {

// Builds the list that ties each command name to a captureless lambda and hands out one shared,
// read-only copy of it. A lambda takes the call's Ctx first and then one parameter for each
// argument kind listed after it, in the same order, so "update_snippet" lists I64, OptText,
// OptText, OptBool for an integer, two optional texts and an optional bool. The body forwards
// these to its subsystem with c.app, c.state or a single field, and what it returns is the
// command's result. Command names and argument keys are plain strings, so the compiler does not
// notice a misspelt one.
const CommandTable& command_table() {
  // A function-local static is built on the first call, and the language makes threads that arrive
  // meanwhile wait until it is complete. Later calls skip the construction. The entries capture
  // nothing, so the table holds no application handle or state of its own: a body must take
  // whatever it needs from the Ctx of the call being served.
  static const CommandTable table({
      // settings
      sync("get_context_awareness", [](Ctx& c) { return app::get_context_awareness(c.state); }),
      sync(
          "set_context_awareness", [](Ctx& c, bool on) { return app::set_context_awareness(c.state, on); },
          Bool{"enabled"}),
      sync("get_auto_update_on_launch", [](Ctx& c) { return app::get_auto_update_on_launch(c.state); }),
      sync(
          "set_auto_update_on_launch",
          [](Ctx& c, bool on) { return app::set_auto_update_on_launch(c.state, on); }, Bool{"enabled"}),
      sync("get_language", [](Ctx& c) { return app::get_language(c.state); }),
      sync(
          "set_language",
          [](Ctx& c, std::string code) { return app::set_language(c.state, std::move(code)); },
          Text{"language"}),
      sync("get_stt_provider", [](Ctx& c) { return app::get_stt_provider(c.state); }),
      sync(
          "set_stt_provider",
          [](Ctx& c, std::optional<std::string> p) { return app::set_stt_provider(c.state, std::move(p)); },
          OptText{"provider"}),
      sync("get_speech_model", [](Ctx& c) { return app::get_speech_model(c.state); }),
      sync(
          "set_speech_model",
          [](Ctx& c, std::optional<std::string> m) { app::set_speech_model(c.state, std::move(m)); },
          OptText{"model"}),
      // start at login
      sync("get_autostart", [](Ctx& c) { return app::get_autostart(c.app); }),
      sync(
          "set_autostart", [](Ctx& c, bool on) { return app::set_autostart(c.app, on); }, Bool{"enabled"}),
      // audio devices
      sync("list_audio_devices", [](Ctx&) { return app::list_audio_devices(); }),
      sync(
          "set_audio_device",
          [](Ctx& c, std::optional<std::string> name) { app::set_audio_device(c.state, std::move(name)); },
          OptText{"deviceName"}),
      sync("get_audio_device", [](Ctx& c) { return app::get_audio_device(c.state); }),
      // sound cues, session recordings, microphone check
      sync("play_error_cue_cmd", [](Ctx&) { app::play_error_cue_cmd(); }),
      sync(
          "get_session_audio", [](Ctx& c, std::string id) { return app::get_session_audio(c.state, id); },
          Text{"sessionId"}),
      sync("start_mic_check", [](Ctx& c) { return app::start_mic_check(c.app, c.state); }),
      sync("stop_mic_check", [](Ctx& c) { app::stop_mic_check(c.state); }),
      // Vaver Avor
      task("start_command", [](Ctx& c) { return command_mode::start_command_mode(c.app); }),
      sync("stop_command", [](Ctx& c) { command_mode::stop_command(c.app); }),
      sync("abort_command_processing", [](Ctx& c) { command_mode::abort_command_processing(c.app); }),
      sync("get_command_state", [](Ctx& c) { return command_mode::get_command_state(c.state); }),
      // access and refresh tokens, e-mail sign-in
      sync("get_api_url", [](Ctx& c) { return c.state.api_url; }),
      sync(
          "set_jwt", [](Ctx& c, std::string token) { account::set_jwt(c.app, std::move(token)); },
          Text{"token"}),
      sync(
          "store_refresh_token", [](Ctx&, std::string token) { return account::store_refresh_token(token); },
          Text{"token"}),
      sync("load_refresh_token", [](Ctx&) { return account::load_refresh_token(); }),
      sync("clear_refresh_token", [](Ctx& c) { return account::clear_refresh_token(c.state); }),
      task(
          "refresh_access_token",
          [](Ctx& c, std::string refresh_token) {
            // The token to exchange comes from the caller's argument; this body does not fetch it
            // through load_refresh_token. The lambda owns its by-value string, so moving it on is
            // fine as long as nothing below reads it again. The parameter's C++ name plays no part
            // in the lookup: the key is "refreshToken", and key and parameter meet by position.
            return account::refresh_access_token(c.state, std::move(refresh_token));
          },
          Text{"refreshToken"}),
      task(
          "auth_request",
          [](Ctx& c, std::string endpoint, json::OrderedJson body) {
            // Just the API address is taken from the state here, whereas the "api_post" entry,
            // which has the same two arguments, passes the whole state. Session data such as an
            // access token therefore does not reach auth_request through its parameters. The body
            // is accepted as arbitrary JSON, and its shape is not checked at this point.
            return account::auth_request(c.state.api_url, std::move(endpoint), std::move(body));
          },
          Text{"endpoint"}, AnyJson{"body"}),
      // hotkeys
      sync("get_hotkey_status", [](Ctx& c) { return hotkey_actions::get_hotkey_status(c.state); }),
      sync("get_hotkeys", [](Ctx& c) { return hotkey_actions::get_hotkeys(c.state); }),
      sync("start_fn_recording", [](Ctx&) { hotkey_actions::start_fn_recording(); }),
      sync("stop_fn_recording", [](Ctx& c) { hotkey_actions::stop_fn_recording(c.app); }),
      sync(
          "change_hotkey",
          [](Ctx& c, std::string which, std::string shortcut) {
            // Both arguments are texts, so exchanging the two Text entries below would still
            // compile and would silently pass the shortcut as the hotkey's name. Keep their order
            // equal to the parameters': which first, shortcut second. Neither string is checked
            // here, so an unknown name or a malformed shortcut goes on to change_hotkey as it is.
            return hotkey_actions::change_hotkey(c.app, which, shortcut);
          },
          Text{"which"}, Text{"shortcutStr"}),
      sync("reset_hotkeys", [](Ctx& c) { hotkey_actions::reset_hotkeys(c.app); }),
      // browser sign-in
      task(
          "start_google_oauth",
          [](Ctx& c, std::optional<std::string> referral_code) {
            // The referral code may be absent: an empty optional is passed on as such, with no
            // default put in its place. A code that is present but empty stays distinct from an
            // absent one. Unlike "auth_request", this flow is given the application handle and not
            // just the API address.
            return account::start_google_oauth(c.app, std::move(referral_code));
          },
          OptText{"referralCode"}),
      task(
          "mark_auth_ready",
          [](Ctx& c, bool authenticated) { return account::mark_auth_ready(c.app, authenticated); },
          Bool{"authenticated"}),
      // synced user data: vocabulary, Quick Phrases, writing styles; profile, statistics, referrals
      task("sync_vocabulary", [](Ctx& c) { return account::sync_vocabulary(c.state); }),
      task(
          "add_vocabulary",
          [](Ctx& c, std::vector<std::string> words) {
            // The whole list is handed over by move, without removing duplicates or rejecting an
            // empty list here. The result goes back to the caller, which the "update_vocabulary"
            // entry below does not do.
            return account::add_vocabulary(c.state, std::move(words));
          },
          TextList{"words"}),
      task(
          "remove_vocabulary",
          [](Ctx& c, std::vector<std::string> words) {
            // This has the same signature and the same "words" key as "add_vocabulary", so the
            // called function is the sole difference between the two bodies. When copying one
            // entry to make another, change both the name and the call, since a mix-up compiles.
            return account::remove_vocabulary(c.state, std::move(words));
          },
          TextList{"words"}),
      sync(
          "update_vocabulary",
          [](Ctx& c, std::vector<std::string> words) {
            // There is no return here, so the lambda yields void and the caller gets no value or
            // error text from this body. It is also registered with sync, while adding and
            // removing words are registered with task.
            account::update_vocabulary(c.state, std::move(words));
          },
          TextList{"words"}),
      task("sync_snippets", [](Ctx& c) { return account::sync_snippets(c.state); }),
      task(
          "add_snippet",
          [](Ctx& c, std::string trigger, std::string replacement) {
            // Both texts are required, in contrast to "update_snippet", where either may be left
            // out. They share one type, so their order carries the meaning: the trigger comes
            // first and the replacement second, here and in the argument kinds below.
            return account::add_snippet(c.state, std::move(trigger), std::move(replacement));
          },
          Text{"triggerPhrase"}, Text{"replacementText"}),
      task(
          "update_snippet",
          [](Ctx& c, std::int64_t id, std::optional<std::string> trigger,
             std::optional<std::string> replacement, std::optional<bool> enabled) {
            // Optionals keep "not given" apart from a given value. A call with id 7 and just
            // enabled set to false arrives as 7, nullopt, nullopt and an optional holding false;
            // that last one is not empty, so test it with has_value and not by its content. The
            // texts are moved because they may own memory, while the integer and the optional bool
            // are cheap to copy.
            return account::update_snippet(c.state, id, std::move(trigger), std::move(replacement), enabled);
          },
          I64{"id"}, OptText{"triggerPhrase"}, OptText{"replacementText"}, OptBool{"enabled"}),
      task(
          "remove_snippet", [](Ctx& c, std::int64_t id) { return account::remove_snippet(c.state, id); },
          I64{"id"}),
      task("sync_writing_styles", [](Ctx& c) { return account::sync_writing_styles(c.state); }),
      task(
          "save_writing_style",
          [](Ctx& c, std::string app_name, std::string prompt, std::vector<std::string> matchers,
             std::string icon, bool enabled, std::optional<std::string> preset) {
            // The braces build one record by position, and its order differs from the arguments':
            // icon comes before the matchers here, after them in the parameter list. For example
            // "Mail", "Be brief", ["mail"], "m", true and no preset become {"Mail", "Be brief",
            // "m", ["mail"], true, nullopt}. Name, prompt and icon are all strings, so swapping
            // two of them would compile and store them in the wrong fields.
            return account::save_writing_style(
                c.state, {std::move(app_name), std::move(prompt), std::move(icon), std::move(matchers),
                          enabled, std::move(preset)});
          },
          Text{"appName"}, Text{"stylePrompt"}, TextList{"appMatchers"}, Text{"icon"}, Bool{"enabled"},
          OptText{"preset"}),
      task(
          "delete_writing_style",
          [](Ctx& c, std::string app_name) {
            // A style is addressed by its application name, whereas a snippet is removed by its
            // numeric id. The name is passed on exactly as received, with no trimming or test for
            // an empty one.
            return account::delete_writing_style(c.state, std::move(app_name));
          },
          Text{"appName"}),
      task("fetch_user_profile", [](Ctx& c) { return account::fetch_user_profile(c.state); }),
      task("fetch_user_stats", [](Ctx& c) { return account::fetch_user_stats(c.state); }),
      task("fetch_referral_data", [](Ctx& c) { return account::fetch_referral_data(c.state); }),
      // dictation
      task("start_dictation", [](Ctx& c) { return dictation::start(c.app, std::nullopt, false); }),
      sync("stop_dictation", [](Ctx& c) { dictation::stop_dictation(c.app); }),
      sync("toggle_dictation_cmd", [](Ctx& c) { dictation::toggle_dictation(c.app); }),
      sync("abort_dictation_processing", [](Ctx& c) { dictation::abort_dictation_processing(c.app); }),
      sync("get_dictation_state", [](Ctx& c) { return dictation::get_dictation_state(c.state); }),
      task("paste_last_dictation", [](Ctx& c) { return dictation::paste_last_dictation_task(c.app); }),
      // the Vezov window
      task("show_quillo_bar", [](Ctx& c) { return vezov::show_quillo_bar(c.app); }),
      sync("hide_quillo_bar", [](Ctx& c) { vezov::hide_quillo_bar(c.app); }),
      task("reset_pulse_position", [](Ctx& c) { return vezov::reset_pulse_position(c.app); }),
      sync(
          "set_pulse_interactive", [](Ctx& c, bool on) { vezov::set_pulse_interactive(c.app, on); },
          Bool{"interactive"}),
      sync("set_pulse_click_instant", [](Ctx& c) { vezov::set_pulse_click_instant(c.state); }),
      sync("pulse_click_toggle_dictation_cmd", [](Ctx& c) { pulse_click_toggle_dictation_cmd(c.app); }),
      // the program and the system
      sync("get_version", [](Ctx&) { return get_version(); }),
      sync("is_dev_build", [](Ctx&) { return is_dev_build(); }),
      sync("open_devtools", [](Ctx& c) { return open_devtools(c.app, c.window_label); }),
      sync("get_platform_info", [](Ctx&) { return net::platform_string(); }),
      sync("get_connection_status", [](Ctx& c) { return c.state.api_connected.connected(); }),
      sync("clear_auth_state", [](Ctx& c) { clear_auth_state(c.state, c.app->runtime()); }),
      sync(
          "emit_fake_update", [](Ctx& c, std::string version) { emit_fake_update(c.app, version); },
          Text{"version"}),
      sync(
          "sync_pulse_window", [](Ctx& c, bool expanded) { return sync_pulse_window(c.app, expanded); },
          Bool{"expanded"}),
      sync(
          "open_url", [](Ctx& c, std::string url) { return open_url(c.app, url); }, Text{"url"}),
      sync(
          "open_system_settings", [](Ctx& c, std::string pane) { return open_system_settings(c.app, pane); },
          Text{"pane"}),
      task("get_active_window_name", [](Ctx& c) { return get_active_window_name_task(c.app); }),
      sync("fix_accessibility", [](Ctx&) { return std::string(fix_accessibility_answer); }),
      sync("check_permissions_cmd", [](Ctx&) { return check_permissions_cmd(); }),
      sync("request_mic_permission", [](Ctx&) { request_mic_permission(); }),
      // activity history and Vaver Avor diagnostics
      sync(
          "load_activity_history",
          [](Ctx&, std::optional<std::string> email) { return load_activity_history(email); },
          OptText{"email"}),
      sync(
          "save_activity_history",
          [](Ctx&, std::optional<std::string> email,
             json::OrderedJson entries) { return save_activity_history(email, entries); },
          OptText{"email"}, AnyJson{"entries"}),
      sync("get_recent_magic_edit_diagnostics", [](Ctx&) { return get_recent_magic_edit_diagnostics(); }),
      // vocabulary files
      task(
          "export_vocab_dialog",
          [](Ctx& c, std::vector<std::string>
                         words) { return account::export_vocab_dialog(c.app, std::move(words)); },
          TextList{"words"}),
      task("import_vocab_file", [](Ctx& c) { return account::import_vocab_file(c.app); }),
      sync(
          "export_vocab_file",
          [](Ctx& c, std::vector<std::string> words) { return account::export_vocab_file(c.state, words); },
          TextList{"words"}),
      sync(
          "export_vocab_file_if_missing",
          [](Ctx& c, std::vector<std::string>
                         words) { return account::export_vocab_file_if_missing(c.state, words); },
          TextList{"words"}),
      sync("reveal_dictionary_folder", [](Ctx&) { return account::reveal_dictionary_folder(); }),
      // problem reports
      task(
          "api_post_report_multipart",
          [](Ctx& c, json::OrderedJson report, std::optional<std::string> audio_path) {
            // The recording is given as an optional path, not as audio bytes, and nothing is
            // opened at this point. Without a path the report is still forwarded, with an empty
            // optional in its place.
            return account::api_post_report_multipart(c.state, std::move(report), std::move(audio_path));
          },
          AnyJson{"reportJson"}, OptText{"audioPath"}),
      task(
          "api_post",
          [](Ctx& c, std::string endpoint,
             json::OrderedJson
                 body) { return account::api_post(c.state, std::move(endpoint), std::move(body)); },
          Text{"endpoint"}, AnyJson{"body"}),
      // updates
      task("check_for_update", [](Ctx& c) { return update::check_for_update(c.app); }),
      task("prepare_for_update",
           [](Ctx& c) { return update::prepare_update(c.app, update_recording_stops()); }),
      task("install_update", [](Ctx& c) { return update::install_update(c.app); }),
  });
  // The reference stays valid until static objects are destroyed at program exit, so callers may
  // keep it and need no copy.
  return table;
}

// Bundles the two ways of stopping a recording so that the "prepare_for_update" entry can pass
// them to the update code as values. The check and install entries receive just the application
// handle.
update::RecordingStops update_recording_stops() {
  // Dictation's stop comes first and command mode's second; the signatures are identical, so a
  // swap would go unnoticed by the compiler. Neither lambda captures a handle: the application
  // arrives as an argument when the callback runs, so the pair can be stored without keeping
  // anything alive.
  return {[](const platform::AppHandle& app) { dictation::stop_recording(app); },
          [](const platform::AppHandle& app) { command_mode::stop_command_recording(app); }};
}

}  // namespace quillo::ipc
