#include "app/startup.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <signal.h>

#include <fmt/core.h>

#include "app/app.hpp"
#include "app/command_line.hpp"
#include "app/crash_report.hpp"
#include "app/forwarded_command.hpp"
#include "app/url_scheme.hpp"
#include "formatting/formatting.hpp"
#include "hotkeys/hook.hpp"
#include "log/log.hpp"
#include "net/net.hpp"
#include "platform/posix/single_instance.hpp"
#include "platform/program_end.hpp"
#include "platform/shell.hpp"
#include "quillo/build_config.hpp"
#include "stt/web_url.hpp"
#include "text/text.hpp"

namespace quillo::app {
namespace {

constexpr std::size_t max_logged_api_url_bytes = 200;

// "https://quillo.app" -> ("https", "quillo.app").
std::pair<std::string_view, std::string_view> split_origin(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {"https", url};
  std::string_view host = url.substr(scheme_end + 3);
  if (auto slash = host.find('/'); slash != std::string_view::npos) host = host.substr(0, slash);
  return {url.substr(0, scheme_end), host};
}

// Runs generate_context() on a thread with an 8 MiB stack and waits for it.
platform::ShellContext generate_context_on_own_thread() {
  struct Job {
    platform::ShellContext context;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, context_thread_stack_size);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attributes,
      [](void* arg) -> void* {
        try {
          static_cast<Job*>(arg)->context = generate_context();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "the creation of the shell context panicked: %s\n", e.what());
          std::fflush(stderr);
          std::_Exit(101);
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) panic("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

}  // namespace

std::string api_base_url() {
  const char* value = std::getenv("QUILLOVOICE_API_URL");
  if (value == nullptr) return build::default_api_url;
  const std::string_view set(value);
  if (!text::is_valid_utf8(set)) {
    log::warn(log::target::lib, "QUILLOVOICE_API_URL is not valid UTF-8; using the built-in API address {}",
              build::default_api_url);
    return build::default_api_url;
  }
  // Used as it stands, but a value that no request can go to is pointed out once.
  if (const auto destination = net::http_destination(set); !destination) {
    const bool control =
        std::ranges::any_of(set, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
    if (control) {
      log::warn(
          log::target::lib,
          "QUILLOVOICE_API_URL is not an absolute http or https URL (its value holds control characters); "
          "using it as it is");
    } else {
      log::warn(log::target::lib,
                "QUILLOVOICE_API_URL is not an absolute http or https URL: \"{}\" ({}); using it as it is",
                text::truncate_at_char_boundary(set, max_logged_api_url_bytes), destination.error());
    }
  }
  return std::string(set);
}

StartupConfig load_startup_config() {
  StartupConfig config;
  config.api_url = api_base_url();
  config.settings = load_settings();
  config.hotkeys = hotkeys::load_hotkey_config();
  return config;
}

std::shared_ptr<AppState> build_app_state(const StartupConfig& config,
                                          runtime::Sender<dictation::InjectionRequest> output_queue) {
  return std::make_shared<AppState>(AppStateInit{
      .api_url = config.api_url,
      .settings = {.context_awareness = config.settings.context_awareness,
                   .language = config.settings.language,
                   .auto_update_on_launch = config.settings.auto_update_on_launch},
      .hotkeys = config.hotkeys,
      .output_queue = std::move(output_queue),
      .vocabulary = formatting::new_vocabulary({}),
  });
}

void on_window_close(const platform::AppHandle&, platform::Window& window, platform::WindowEvent& event) {
  if (event.kind() != platform::WindowEventKind::close_requested) return;
  log::info(log::target::lib, "Window close requested, hiding instead of exiting");
  event.prevent_close();
  (void)window.hide();
  // A shortcut recording cannot go on in a hidden window: its pause of the hotkeys ends here.
  if (window.label() == "main" && hotkeys::engine().resume_hook()) {
    log::info(log::target::lib, "Hotkey recording pause ended: main window hidden");
  }
}

void on_second_instance(const platform::AppHandle& app, std::vector<std::string> args, std::filesystem::path,
                        const SetupServices& services) {
  log::info(log::target::lib, "Single instance: {} args received", args.size());
  const bool has_callback =
      std::any_of(args.begin(), args.end(), [](const std::string& arg) { return is_auth_callback(arg); });
  if (has_callback) {
    if (auto main = app->window("main")) {
      (void)main->show();
      (void)main->set_focus();
    }
  }
  // The desktop's launcher starts the program without arguments: with no tray icon to open the
  // main window from, that start is the user's way back to it.
  if (args.size() == 1 && services.show_main_window && !app->tray_shown()) services.show_main_window(app);
  if (!services.handle_deep_link) return;
  for (const std::string& arg : args) {
    if (arg.starts_with(deep_link_prefix)) app->runtime().spawn(services.handle_deep_link(app, arg));
  }
}

std::string api_connect_source(std::string_view api_url) {
  // Only an address the web client itself sends to: the pages and the program reach one server.
  if (!net::is_http_url(api_url)) return {};
  const auto parsed = stt::parse_web_url(api_url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) return {};
  // A host name may hold ";" or "," after the parser: only name, address and bracket characters pass.
  const bool plain = std::ranges::all_of(parsed->host, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '[' || c == ']' ||
           c == ':';
  });
  if (!plain) return {};
  std::string origin = parsed->scheme + "://" + parsed->host;
  if (parsed->port) origin += ":" + std::to_string(*parsed->port);
  return origin;
}

std::string content_security_policy(std::string_view site_url, std::string_view extra) {
  const auto [scheme, host] = split_origin(site_url);
  const std::string site(site_url);
  const std::string subdomains = fmt::format("{}://*.{}", scheme, host);
  std::vector<std::pair<std::string, std::vector<std::string>>> directives{
      {"default-src", {"'self'"}},
      {"script-src", {"'self'", "'unsafe-inline'", site}},
      {"style-src", {"'self'", "'unsafe-inline'", site}},
      {"connect-src", {"'self'", site, subdomains, "http://localhost:4444"}},
      {"img-src", {"'self'", "data:", site}},
      {"font-src", {"'self'", site, "data:"}},
      {"frame-src", {site, subdomains}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'self'"}},
  };
  std::size_t start = 0;
  while (start <= extra.size()) {
    const std::size_t end = std::min(extra.find(';', start), extra.size());
    const auto words = text::split_whitespace(extra.substr(start, end - start));
    start = end + 1;
    if (words.empty()) continue;
    const std::string name(words.front());
    auto found =
        std::find_if(directives.begin(), directives.end(), [&](const auto& d) { return d.first == name; });
    if (found == directives.end()) found = directives.insert(directives.end(), {name, {}});
    for (std::size_t i = 1; i < words.size(); ++i) found->second.emplace_back(words[i]);
  }
  std::string policy;
  for (const auto& [name, sources] : directives) {
    if (!policy.empty()) policy += "; ";
    policy += name;
    for (const std::string& source : sources) policy += " " + source;
  }
  return policy;
}

platform::ShellContext generate_context() {
  platform::ShellContext context;
  context.product_name = "Quillo Voice";
  context.version = build::version;
  context.site_url = build::site_url;
  context.description = "Voice-to-text dictation desktop app";
  context.identifier = build::app_identifier;
  platform::WindowConfig main;
  main.label = "main";
  main.title = "Quillo Voice";
  main.page = "index.html";
  main.size = main_window_size;
  main.min_size = main_window_size;
  main.file_drop = false;
  context.windows.push_back(std::move(main));
  context.pages_folder = "../desktop-ui";
  // The developer panel is served, and the web views' inspector offered, in a developer build only.
  if (!build::dev_build) context.withheld_pages = {"dev-panel.js", "dev-panel.css"};
  context.web_inspector = build::dev_build;
  context.content_security_policy = content_security_policy(build::site_url, build::csp_extra);
  context.deep_link_schemes = {std::string(url_scheme)};
  context.updater_endpoints = {fmt::format("{}/releases/latest.json", build::site_url)};
  context.updater_pubkey = build::updater_pubkey;
  return context;
}

platform::ShellBuilder make_shell_builder(std::shared_ptr<platform::CrashReportSink> crash_reports,
                                          std::shared_ptr<AppState> state, platform::InvokeHandler dispatcher,
                                          SetupInputs inputs, SetupServices services) {
  platform::ShellBuilder builder;
  builder.crash_reports(std::move(crash_reports))
      .single_instance([services, dispatcher](const platform::AppHandle& app, std::vector<std::string> args,
                                              std::filesystem::path cwd, platform::SecondStartAnswer answer) {
        on_second_instance(app, args, std::move(cwd), services);
        (void)run_forwarded_command(app, args, dispatcher, std::move(answer));
      })
      .updater()
      .deep_link()
      .opener()
      .dialog()
      .os_info()
      .autostart({})
      .logger(platform::LogLevel::info);
  builder.manage(std::move(state));
  builder.invoke_handler(std::move(dispatcher))
      .on_window_event(on_window_close)
      .setup([inputs = std::move(inputs), services = std::move(services)](const platform::AppHandle& app) {
        return setup_app(app, inputs, services);
      });
  return builder;
}

namespace {
// The thread that waits for SIGINT and SIGTERM (see run()).
pthread_t quit_waiter_thread;

// The shell the quit signals end once it runs; before that they end the process at once.
struct QuitTarget {
  std::mutex mutex;
  platform::AppHandle app;
};

// SIGINT and SIGTERM are the headless "Quit Quillo": blocked in every thread (each thread inherits
// the mask, so this comes before any thread of ours) and taken by one waiting thread from here on.
std::shared_ptr<QuitTarget> start_quit_waiter() {
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);
  auto quit_target = std::make_shared<QuitTarget>();
  std::thread quit_waiter([quit_signals, quit_target] {
    int received = 0;
    while (sigwait(&quit_signals, &received) != 0) {
    }
    std::lock_guard lock(quit_target->mutex);
    if (quit_target->app) {
      quit_target->app->exit(0);
      return;
    }
    platform::run_program_end();
    log::close_log_file();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  });
  // Threads that a library started before this function (the web view's library starts some as it
  // loads) never blocked the signals: a handler there hands the signal on to the waiting thread.
  quit_waiter_thread = quit_waiter.native_handle();
  struct sigaction forward {};
  forward.sa_handler = [](int signal) { pthread_kill(quit_waiter_thread, signal); };
  sigemptyset(&forward.sa_mask);
  sigaction(SIGINT, &forward, nullptr);
  sigaction(SIGTERM, &forward, nullptr);
  quit_waiter.detach();
  return quit_target;
}
}  // namespace

void run(platform::InvokeHandler dispatcher, SetupServices services, ShellFactory make_shell) {
  // --help, --version, --invoke and unknown options are answered here; none of them starts the
  // program.
  answer_command_line(platform::posix::own_arguments(), services.command_names);

  // Until the shell runs there is nothing to shut down: a quit signal ends the process at once.
  const auto quit_target = start_quit_waiter();

  // Kept for the life of the process.
  auto crash_reports = std::make_shared<CrashReporter>(build::sentry_dsn, build::version, "production");
  crash_reports->install_terminate_handler();
  set_program_crash_reporter(crash_reports);

  const StartupConfig config = load_startup_config();
  auto [queue_sender, queue_receiver] =
      runtime::channel<dictation::InjectionRequest>(insertion_queue_capacity);
  auto state = build_app_state(config, std::move(queue_sender));
  SetupInputs inputs{
      .language = config.settings.language,
      .output_receiver =
          std::make_shared<runtime::Receiver<dictation::InjectionRequest>>(std::move(queue_receiver)),
      .autostart_initialized = config.settings.autostart_initialized,
      .context_awareness = config.settings.context_awareness,
      .auto_update_on_launch = config.settings.auto_update_on_launch,
  };
  auto builder = make_shell_builder(crash_reports, std::move(state), std::move(dispatcher), std::move(inputs),
                                    std::move(services));
  builder.runtime(std::make_shared<runtime::Runtime>());

  platform::ShellContext context = generate_context_on_own_thread();
  // The main page calls the web service itself (profile, sign-out, support link).
  if (const std::string api = api_connect_source(config.api_url); !api.empty()) {
    context.content_security_policy =
        content_security_policy(build::site_url, fmt::format("{}; connect-src {}", build::csp_extra, api));
  }
  auto shell = make_shell(builder.take(), std::move(context));
  if (!shell) panic(fmt::format("error while building Quillo: {}", shell.error()));

  {
    std::lock_guard lock(quit_target->mutex);
    quit_target->app = *shell;
  }

  const int code = (*shell)->run();
  // The shell, the shared state and the run time live until the process ends: detached threads
  // and tasks may still hold them, so the process ends here without unwinding them.
  platform::run_program_end();
  log::close_log_file();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace quillo::app
