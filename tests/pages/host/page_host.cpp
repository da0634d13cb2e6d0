// The page-test program: the program's own start-up (app::run with the command table) on a test
// shell that serves the pages with their test helpers exposed. It takes requests on standard input,
// one a line, and answers each with lines that begin with "@" (the log also writes to standard
// output):
//   emit <event> <payload json>             to every window
//   emit_to <label> <event> <payload json>  to one window
//   window <label> <page>                   creates a window showing a page
//   tray <click|double_click>               a left click on the tray icon
//   menu <item id>                          a tray menu item chosen
//   records                                 the shell's call records, "@record <line>" each
//   microphone                              the scripted desk microphone and speaker as the
//                                           audio devices from now on
//   dialog <path>                           the next file dialog chooses this file (none queued:
//                                           the user cancels)
//   key <vk> <down|up>                      a key event (virtual-key code, decimal) to the keyboard hook
//   audio_inputs <name>|<name>...           the audio host lists these microphones from now on
//   answer <command> <result json>          the command answers this from now on, unrun
//   fail <command> <error text>             the command fails so from now on, unrun
// The pages' folder is served whole, the developer panel's files with it: a page loads them only
// when `is_dev_build` answers true (answer is_dev_build true).
// Answers end with "@ok" or "@error <text>". The end of standard input ends the program.
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "account/sign_in.hpp"
#include "app/app.hpp"
#include "dictation/dictation.hpp"
#include "dictation/output_worker.hpp"
#include "hotkey_actions/bindings.hpp"
#include "hotkey_actions/fn_and_global.hpp"
#include "hotkeys/hook.hpp"
#include "ipc/dispatcher.hpp"
#include "json/json.hpp"
#include "platform/audio_host.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/fake/keyboard_hook.hpp"
#include "platform/fake/scripted_audio.hpp"
#include "platform/shell_commands.hpp"
#include "support/desk_audio.hpp"
#include "tray/tray.hpp"

namespace {

using namespace quillo;

std::mutex output_mutex;
// Commands that answer what a test set instead of running (answer, fail).
std::mutex answers_mutex;
std::map<std::string, platform::InvokeResult> set_answers;
// The keyboard hook the program's hook engine runs on; requests feed it key events.
const auto keyboard = std::make_shared<platform::fake::FakeKeyboardHook>();

void answer(const std::string& lines) {
  std::lock_guard lock(output_mutex);
  std::cout << lines << std::flush;
}

std::string rest_of(std::istringstream& in) {
  std::string rest;
  std::getline(in >> std::ws, rest);
  return rest;
}

std::string handle(platform::fake::FakeShell& shell, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  std::expected<void, std::string> done;
  if (verb == "emit") {
    std::string event;
    in >> event;
    done = shell.emit(event, rest_of(in));
  } else if (verb == "emit_to") {
    std::string label, event;
    in >> label >> event;
    done = shell.emit_to(label, event, rest_of(in));
  } else if (verb == "window") {
    platform::WindowConfig config;
    in >> config.label >> config.page;
    config.size = {120, 80};
    if (auto created = shell.create_window(config); !created) done = std::unexpected(created.error());
  } else if (verb == "tray") {
    const std::string kind = rest_of(in);
    shell.tray_event(
        {kind == "double_click" ? platform::TrayEventKind::double_click : platform::TrayEventKind::click,
         platform::MouseButton::left});
  } else if (verb == "menu") {
    shell.click_menu_item(rest_of(in));
  } else if (verb == "microphone") {
    auto host = std::make_shared<platform::fake::ScriptedAudioHost>();
    test::add_desk_audio(*host);
    platform::set_audio_host(std::move(host));
  } else if (verb == "dialog") {
    shell.queue_dialog_answer(platform::FileDialogAnswer::local(rest_of(in)));
  } else if (verb == "key") {
    int vk = 0;
    std::string direction;
    in >> vk >> direction;
    if (direction == "down") {
      keyboard->key_down(static_cast<std::uint16_t>(vk));
    } else {
      keyboard->key_up(static_cast<std::uint16_t>(vk));
    }
  } else if (verb == "audio_inputs") {
    auto host = std::make_shared<platform::fake::ScriptedAudioHost>();
    std::istringstream names(rest_of(in));
    for (std::string name; std::getline(names, name, '|');) {
      platform::fake::ScriptedDevice device;
      device.name = name;
      const auto id = host->add_device(std::move(device));
      if (id == 0) host->set_default_input(id);
    }
    platform::set_audio_host(host);
  } else if (verb == "answer" || verb == "fail") {
    std::string command;
    in >> command;
    const std::string rest = rest_of(in);
    platform::InvokeResult result = std::unexpected(rest);
    if (verb == "answer") {
      auto parsed = json::parse_strict_ordered(rest);
      if (!parsed) return "@error " + parsed.error() + "\n";
      result = std::move(*parsed);
    }
    std::lock_guard lock(answers_mutex);
    set_answers.insert_or_assign(command, std::move(result));
  } else if (verb == "records") {
    std::string lines;
    for (const std::string& call : shell.calls()) lines += "@record " + call + "\n";
    return lines + "@ok\n";
  } else {
    done = std::unexpected("unknown request " + verb);
  }
  return done ? std::string("@ok\n") : "@error " + done.error() + "\n";
}

void serve_requests(std::weak_ptr<platform::fake::FakeShell> weak) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto shell = weak.lock();
    if (!shell) return;
    answer(handle(*shell, line));
  }
  if (auto shell = weak.lock()) shell->exit(0);
}

bool dispatch(platform::InvokeCall& call) {
  {
    std::lock_guard lock(answers_mutex);
    if (auto set = set_answers.find(call.command); set != set_answers.end()) {
      call.responder.respond(set->second);
      return true;
    }
  }
  return ipc::invoke_dispatcher(call);
}

app::SetupServices setup_services() {
  app::SetupServices services;
  services.dictation_output_task = dictation::dictation_output_task;
  services.build_tray = [](const platform::AppHandle& app) {
    return tray::build_tray(app, tray::tray_services(dictation::toggle_dictation));
  };
  services.handle_deep_link = account::handle_deep_link;
  services.on_global_shortcut = [] { return platform::ShortcutHandler(hotkey_actions::on_global_shortcut); };
  services.reregister_win_hotkey_bindings = hotkey_actions::reregister_win_hotkey_bindings;
  services.start_keyboard_hook = [] { hotkeys::engine().start_keyboard_hook(); };
  services.register_hotkey_handlers = hotkey_actions::register_hotkey_handlers;
  return services;
}

}  // namespace

int main() {
  const auto engine = hotkeys::HookEngine::create(keyboard, platform::thread_delayed_calls());
  hotkeys::set_engine(engine);
  app::run(
      dispatch, setup_services(),
      [](platform::ShellConfig config,
         platform::ShellContext context) -> std::expected<std::shared_ptr<platform::Shell>, std::string> {
        context.withheld_pages.clear();
        auto shell = platform::fake::FakeShell::build(
            std::move(config), std::move(context),
            {.serve_pages = true, .pages_root = QUILLO_SOURCE_DIR "/desktop-ui"});
        if (!shell) return std::unexpected(shell.error());
        std::thread(serve_requests, std::weak_ptr<platform::fake::FakeShell>(*shell)).detach();
        return *shell;
      });
}
