/*
 * Turns a DSN text into an ingest address, builds event envelopes and posts them on a run time
 * that belongs to the reporter. The constructor parses the DSN first; without a usable one there
 * is neither run time nor HTTP client, so the sending methods check is_active() before they reach
 * post(). A panic or std::terminate finds the reporter through the `installed` pointer, which
 * install_terminate_handler() sets and the destructor clears. User and breadcrumbs are kept under
 * mutex_ and go into events built here, while forwarded envelopes are posted as they came.
 */
#include "app/crash_report.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <random>

#include <fmt/chrono.h>
#include <fmt/core.h>

#include "net/net.hpp"
#include "quillo/build_config.hpp"
#include "runtime/runtime.hpp"

namespace quillo::app {
namespace {

constexpr std::size_t max_breadcrumbs = 100;
// Shorter than the client's 5 s timeout, so a slow service cannot hold up the end of the process
// that long.
constexpr auto fatal_wait = std::chrono::milliseconds(2000);

// The client that panic() and the terminate handler report through.
std::mutex installed_mutex;
// Not owned, null until a reporter is installed, and read or changed under installed_mutex.
CrashReporter* installed = nullptr;

// Two 64-bit draws, each padded to 16 hex digits, give 32 digits; the lock is needed because the
// callers' threads share one generator.
std::string random_event_id() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  return fmt::format("{:016x}{:016x}", generator(), generator());
}

std::string rfc3339_now() {
  const auto now = std::chrono::system_clock::now();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(now));
}

double unix_seconds_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The key is later written into the X-Sentry-Auth header, so commas, spaces and line breaks must
// not get through.
bool is_key_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

void on_terminate() {
  std::string message = "the program ended through std::terminate";
  // Rethrowing is the way to learn the exception's type; the pointer is null when std::terminate
  // was called with no exception in flight, and the first message then stands.
  if (auto error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      message = fmt::format("uncaught exception: {}", e.what());
    } catch (...) {
      message = "uncaught exception of an unknown type";
    }
  }
  std::fprintf(stderr, "%s\n", message.c_str());
  {
    // Held through the whole wait for the report, so the reporter's destructor on another thread
    // blocks instead of removing it while in use.
    std::lock_guard lock(installed_mutex);
    if (installed) installed->capture_fatal(message);
  }
  std::abort();
}

}  // namespace

std::string Dsn::envelope_url() const {
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, path, project_id);
}

std::optional<Dsn> parse_dsn(std::string_view text) {
  Dsn dsn;
  dsn.text = std::string(text);
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  dsn.scheme = std::string(text.substr(0, scheme_end));
  if (dsn.scheme != "https" && dsn.scheme != "http") return std::nullopt;
  std::string_view rest = text.substr(scheme_end + 3);
  const auto at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view user = rest.substr(0, at);
  if (auto colon = user.find(':'); colon != std::string_view::npos)
    user = user.substr(0, colon);  // old secret part
  if (user.empty()) return std::nullopt;
  for (char c : user) {
    if (!is_key_char(c)) return std::nullopt;
  }
  dsn.public_key = std::string(user);
  rest = rest.substr(at + 1);
  const auto slash = rest.find('/');
  // Refuses both a missing project part and an empty host.
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  dsn.host = std::string(rest.substr(0, slash));
  std::string_view path = rest.substr(slash);  // "/.../42"
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The path starts with "/", so a slash is found: "/pre/42/" is trimmed to "/pre/42" and gives
  // project "42" and path "/pre", "/42" gives an empty path, and "/" fails on the empty project.
  const auto last = path.rfind('/');
  const std::string_view project = path.substr(last + 1);
  if (project.empty()) return std::nullopt;
  for (char c : project) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  dsn.project_id = std::string(project);
  dsn.path = std::string(path.substr(0, last));
  return dsn;
}

CrashReporter::CrashReporter(std::string_view dsn, std::string release, std::string environment)
    : dsn_(parse_dsn(dsn)), release_(std::move(release)), environment_(std::move(environment)) {
  if (!dsn_) return;
  runtime_ = std::make_shared<runtime::Runtime>(runtime::Runtime::Options{.threads = 1});
  auto client = net::HttpClient::build(net::ClientSettings{.timeout = std::chrono::seconds(5), .tls = {}});
  if (!client) {
    // Clearing the DSN makes is_active() false, which keeps post() from using the client that was
    // not built.
    dsn_.reset();
    runtime_.reset();
    return;
  }
  client_ = std::make_shared<net::HttpClient>(std::move(*client));
}

CrashReporter::~CrashReporter() {
  std::lock_guard lock(installed_mutex);
  // A reporter installed after this one stays in place.
  if (installed == this) installed = nullptr;
}

void CrashReporter::set_user(std::string id, std::string email) {
  std::lock_guard lock(mutex_);
  user_ = std::pair(std::move(id), std::move(email));
}

void CrashReporter::remove_user() {
  std::lock_guard lock(mutex_);
  user_.reset();
}

void CrashReporter::add_breadcrumb(const json::OrderedJson& breadcrumb) {
  std::lock_guard lock(mutex_);
  breadcrumbs_.push_back(breadcrumb);
  // The 101st breadcrumb pushes out the oldest.
  if (breadcrumbs_.size() > max_breadcrumbs) breadcrumbs_.pop_front();
}

std::string CrashReporter::event_envelope(std::string_view level, std::string_view message) const {
  // The same id must stand in the envelope header and in the event.
  const std::string event_id = random_event_id();
  json::OrderedJson event = {
      {"event_id", event_id},
      {"timestamp", unix_seconds_now()},
      {"platform", "native"},
      {"level", level},
      {"release", release_},
      {"environment", environment_},
      {"message", {{"formatted", message}}},
  };
  {
    // Covers just the copying of user and breadcrumbs; the JSON text is made after the lock is
    // released.
    std::lock_guard lock(mutex_);
    if (user_) event["user"] = {{"id", user_->first}, {"email", user_->second}};
    if (!breadcrumbs_.empty()) {
      event["breadcrumbs"] = {{"values", json::OrderedJson(std::vector<json::OrderedJson>(
                                             breadcrumbs_.begin(), breadcrumbs_.end()))}};
    }
  }
  // Dumped once, before the item header, because that header's length must be the byte count of
  // exactly this text.
  const std::string body = json::dump_compact(event);
  json::OrderedJson header = {{"event_id", event_id}, {"sent_at", rfc3339_now()}};
  if (dsn_) header["dsn"] = dsn_->text;
  const json::OrderedJson item = {{"type", "event"}, {"length", body.size()}};
  return fmt::format("{}\n{}\n{}\n", json::dump_compact(header), json::dump_compact(item), body);
}

void CrashReporter::capture_fatal(std::string_view message) {
  if (!is_active()) return;
  post(event_envelope("fatal", message), fatal_wait);
}

void CrashReporter::forward_envelope(std::string envelope) {
  if (!is_active()) return;
  post(std::move(envelope), std::chrono::milliseconds(0));
}

// Needs an active reporter: the DSN, run time and client are used without a check.
void CrashReporter::post(std::string envelope, std::chrono::milliseconds wait) {
  auto request = net::Request::post(dsn_->envelope_url());
  request.header("Content-Type", "application/x-sentry-envelope")
      .header("X-Sentry-Auth",
              fmt::format("Sentry sentry_version=7, sentry_key={}, sentry_client=quillovoice/{}",
                          dsn_->public_key, build::version));
  request.body = std::move(envelope);
  // Shared with the task, so set_value() still has a valid promise when post() has stopped waiting
  // and returned.
  auto sent = std::make_shared<std::promise<void>>();
  auto done = sent->get_future();
  // The coroutine takes what it needs as parameters, which are kept in its frame. Captures would
  // live in the temporary lambda, which is gone once this statement ends, while the task may still
  // be running.
  runtime_->spawn([](std::shared_ptr<net::HttpClient> client, net::Request request,
                     std::shared_ptr<std::promise<void>> sent) -> runtime::Task<void> {
    // The answer does not matter: a report that cannot be delivered is dropped.
    co_await client->send(std::move(request));
    sent->set_value();
  }(client_, std::move(request), sent));
  // A wait that runs out leaves the send going, as a future obtained from a promise does not block
  // when destroyed.
  if (wait.count() > 0) done.wait_for(wait);
}

void CrashReporter::install_terminate_handler() {
  {
    // The pointer is set before the handler, so the handler finds this reporter from its first
    // call on.
    std::lock_guard lock(installed_mutex);
    installed = this;
  }
  std::set_terminate(on_terminate);
}

void panic(std::string_view message) {
  // The length is passed along because a string_view need not end in a null character.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  {
    std::lock_guard lock(installed_mutex);
    if (installed) installed->capture_fatal(message);
  }
  std::fflush(stderr);
  // Skips static destructors and exit handlers, which could hang or fail after a broken start-up;
  // buffered output is not sure to be written either, hence the flush before it.
  std::_Exit(101);
}

namespace {
std::mutex program_reporter_mutex;
std::shared_ptr<CrashReporter> program_reporter;
}  // namespace

void set_program_crash_reporter(std::shared_ptr<CrashReporter> reporter) {
  std::lock_guard lock(program_reporter_mutex);
  // If this drops the last reference to the former reporter, its destructor runs under this lock
  // and takes installed_mutex. Code that holds installed_mutex must therefore not take
  // program_reporter_mutex.
  program_reporter = std::move(reporter);
}

std::shared_ptr<CrashReporter> program_crash_reporter() {
  std::lock_guard lock(program_reporter_mutex);
  // The copy keeps the reporter alive for the caller even when another one is set meanwhile.
  return program_reporter;
}

}  // namespace quillo::app
