#pragma once
// The shell's configuration: the generated context fixed at build time, the services in the order
// the builder adds them, the handlers and the managed state (ShellBuilder collects them).
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/app_handle.hpp"
#include "platform/shell_deep_links.hpp"
#include "platform/shell_windows.hpp"

namespace quillo::runtime {
class Runtime;
}

namespace quillo::platform {

class CrashReportSink;
struct InvokeCall;

// Answers whether it handled the call (took the responder, platform/shell_commands.hpp). When it
// did not, the shell fails the call with its command-not-found error.
using InvokeHandler = std::function<bool(InvokeCall&)>;

enum class LogLevel { debug, info, warn, error };

// The generated context: configuration fixed at build time that the shell carries.
struct ShellContext {
  std::string product_name;
  std::string version;
  // The web service's site, which the pages' bridge hands them (`siteUrl`).
  std::string site_url;
  std::string description;
  std::string identifier;
  std::vector<WindowConfig> windows;  // created when the app is built
  std::string pages_folder;
  // Files of the pages' folder that this build does not serve (paths inside it, "dev-panel.js").
  std::vector<std::string> withheld_pages;
  // The web views offer their inspector (developer builds).
  bool web_inspector = false;
  std::string content_security_policy;
  std::vector<std::string> deep_link_schemes;
  std::vector<std::string> updater_endpoints;
  std::string updater_pubkey;
};

// Services of the shell, in the order the builder adds them.
enum class Service {
  crash_reports,
  single_instance,
  updater,
  deep_link,
  opener,
  dialog,
  os_info,
  autostart,
  log,
};
std::string_view service_name(Service service);

using SetupHandler = std::function<std::expected<void, std::string>(const AppHandle&)>;

struct ShellConfig {
  std::vector<Service> services;
  std::shared_ptr<CrashReportSink> crash_reports;
  SecondInstanceHandler on_second_instance;
  std::vector<std::string> autostart_args;
  LogLevel log_level = LogLevel::info;
  std::map<std::type_index, std::shared_ptr<void>> managed;
  InvokeHandler invoke_handler;
  WindowEventHandler window_event_handler;
  SetupHandler setup;
  std::shared_ptr<runtime::Runtime> runtime;  // the shell's asynchronous run time
};

// Collects the shell's configuration in the order the program gives it.
class ShellBuilder {
 public:
  ShellBuilder& crash_reports(std::shared_ptr<CrashReportSink> sink);
  ShellBuilder& single_instance(SecondInstanceHandler handler);
  ShellBuilder& updater();
  ShellBuilder& deep_link();
  ShellBuilder& opener();
  ShellBuilder& dialog();
  ShellBuilder& os_info();
  ShellBuilder& autostart(std::vector<std::string> launch_args);
  // The logger: standard output and "Quillo Voice.log" in the log folder, at `level`.
  ShellBuilder& logger(LogLevel level);
  template <class T>
  ShellBuilder& manage(std::shared_ptr<T> state) {
    config_.managed[std::type_index(typeid(T))] = std::static_pointer_cast<void>(std::move(state));
    return *this;
  }
  ShellBuilder& invoke_handler(InvokeHandler handler);
  ShellBuilder& on_window_event(WindowEventHandler handler);
  ShellBuilder& setup(SetupHandler handler);
  ShellBuilder& runtime(std::shared_ptr<runtime::Runtime> rt);

  const ShellConfig& config() const { return config_; }
  ShellConfig take() { return std::move(config_); }

 private:
  ShellConfig config_;
};

}  // namespace quillo::platform
