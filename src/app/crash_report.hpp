#pragma once
// Our own small crash-report client. Initialised first at start-up with the build's DSN; with an
// empty or unparsable DSN it is inactive and sends nothing. When active, a fatal error (an
// exception that ends the program, or a start-up failure) is posted as one event envelope to the
// DSN's ingest endpoint before the process ends, and the pages' own reports are forwarded there.
//
// DSN form: "{scheme}://{public key}@{host}[:port][/{path}]/{project id}"; envelopes go to
// "{scheme}://{host}[:port][/{path}]/api/{project id}/envelope/".
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "platform/shell_system.hpp"

namespace quillo::runtime {
class Runtime;
}
namespace quillo::net {
class HttpClient;
}

namespace quillo::app {

struct Dsn {
  std::string scheme;  // "https" (or "http", for a local service)
  std::string public_key;
  std::string host;  // with ":port" when the DSN gives one
  std::string path;  // "" or "/prefix"
  std::string project_id;
  std::string text;  // the DSN as given

  std::string envelope_url() const;
};

// Nullopt when the text is no DSN (the empty text among them).
std::optional<Dsn> parse_dsn(std::string_view text);

class CrashReporter : public platform::CrashReportSink {
 public:
  // An inactive client when `dsn` does not parse.
  CrashReporter(std::string_view dsn, std::string release, std::string environment);
  ~CrashReporter() override;
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  bool is_active() const { return dsn_.has_value(); }

  // Reports a fatal error and waits (at most 2 s) until it has gone out.
  void capture_fatal(std::string_view message);
  // The user that later events carry; removed again with remove_user.
  void set_user(std::string id, std::string email);
  void remove_user();

  // Makes this client report any exception that ends the program (std::terminate).
  void install_terminate_handler();

  // The pages' reports, forwarded as they come (not waited for).
  void forward_envelope(std::string envelope) override;
  void add_breadcrumb(const json::OrderedJson& breadcrumb) override;

  // The envelope of one event: a header line, an item header line and the event itself.
  std::string event_envelope(std::string_view level, std::string_view message) const;

 private:
  // Posts one envelope; waits up to `wait` for it to go out (zero: does not wait).
  void post(std::string envelope, std::chrono::milliseconds wait);

  std::optional<Dsn> dsn_;
  std::string release_;
  std::string environment_;
  mutable std::mutex mutex_;
  std::optional<std::pair<std::string, std::string>> user_;  // id, e-mail
  std::deque<json::OrderedJson> breadcrumbs_;
  // A run time of its own, so a report can go out while the program's run time is stuck or gone.
  std::shared_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<net::HttpClient> client_;
};

// Ends the program after a fatal start-up failure: the message goes to standard error and to the
// crash-report client installed by install_terminate_handler, then the process exits with 101.
[[noreturn]] void panic(std::string_view message);

// The program's one client, set by start-up, so that commands (the sign-out among them) reach
// it; none until then.
void set_program_crash_reporter(std::shared_ptr<CrashReporter> reporter);
std::shared_ptr<CrashReporter> program_crash_reporter();

}  // namespace quillo::app
