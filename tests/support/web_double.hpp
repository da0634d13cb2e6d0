#pragma once
// A stand-in for the program's web service: an HTTP/1.1 server on 127.0.0.1 that serves scripted
// answers per method and path and records every request it reads.
//
// It runs on a thread and io_context of its own (never on the program's run time), so a test on
// virtual time still gets real answers. It binds port 0; port() tells the port chosen.
//
//   test::WebDouble web;
//   web.script("POST", "/auth/refresh", test::Answer::json(200, R"({"accessToken":"a"})"));
//   web.script("GET", "/me", {test::Answer::json(401, "{}"), test::Answer::json(200, "{}")});
//   ... call web.base_url() + "/auth/refresh" ...
//   auto seen = web.requests("POST", "/auth/refresh");   // method, path, query, headers, body
//
// A script is a list of answers for one method and path, served in order; the last one repeats.
// An answer can also wait for a Gate that the test releases (Answer::json(...).until(gate)).
// Anything unscripted gets the default answer (404, empty body, unless set_default changes it).
// CORS preflights (OPTIONS with Origin and Access-Control-Request-Method) are answered 204 with
// the allowing headers unless OPTIONS is scripted for that path, and every answer to a request
// with an Origin carries Access-Control-Allow-Origin, so pages served elsewhere can call it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/net.hpp"
#include "support/test_ca.hpp"

namespace quillo::test {

// Holds back the answers that wait on it until the test releases it (or the double stops).
class Gate {
 public:
  void release() { released_.store(true); }
  bool released() const { return released_.load(); }

 private:
  std::atomic<bool> released_{false};
};

// How an echoing service repeats a request (WebDouble::echo): every word of 16 characters or more
// (a token, a code, a password) as it came, upper-cased, cut to its first 12 characters, cut to 12
// characters from its middle, or glued between other letters.
enum class Echo { exact, upper_cased, prefix, part, embedded };

struct Answer {
  enum class Stall {
    none,
    before_head,  // read the request and say nothing (the connection stays open)
    after_head,   // send the head, announcing the body's length, then say nothing more
    close,        // read the request and close the connection without a word
  };

  std::uint16_t status = 200;
  net::Headers headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // waited before the head is sent
  Stall stall = Stall::none;
  std::shared_ptr<Gate> gate;  // when set, nothing is sent before it is released

  // An answer with "Content-Type: application/json".
  static Answer json(std::uint16_t status, std::string body);
  static Answer text(std::uint16_t status, std::string body);
  // A redirect to `location` (301, 302, 303, 307 or 308).
  static Answer redirect(std::uint16_t status, std::string location);
  // Never answers.
  static Answer never();
  // Sends "200" with a Content-Length of `announced_length` and no body bytes, then stalls.
  static Answer head_then_stall(std::size_t announced_length = 16);
  // Closes the connection once the request is read, without an answer.
  static Answer close_without_answer();
  // A refusal that quotes `request` in `form`: {"error":...,"message":...}, each the method and
  // path, then "auth=" with the Authorization header, the query and the body.
  static Answer echo(const struct RecordedRequest& request, Echo form, std::uint16_t status = 400);

  Answer& with_header(std::string name, std::string value);
  Answer& after(std::chrono::milliseconds wait);
  // Sends nothing until `gate` is released, then goes on as scripted (delay included).
  Answer& until(std::shared_ptr<Gate> gate);
};

struct RecordedRequest {
  std::string method;
  std::string path;   // the path as sent, without the query
  std::string query;  // the query without "?", empty when there was none
  net::Headers headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const { return net::find_header(headers, name); }
};

class WebDouble {
 public:
  struct Options {
    // Serve https with this certificate (e.g. from TestCa::issue) instead of plain http.
    std::optional<TlsIdentity> tls;
    // The port to listen on; 0: one the system picks. A port taken already throws.
    std::uint16_t port = 0;
    // The loopback address to listen on, e.g. 127.0.0.2 for a server that stands for another
    // machine (plain http only: a TLS double is named localhost).
    std::string address = "127.0.0.1";
  };

  WebDouble();
  explicit WebDouble(Options options);
  // Stops the server; open connections are dropped.
  ~WebDouble();
  WebDouble(const WebDouble&) = delete;
  WebDouble& operator=(const WebDouble&) = delete;

  std::uint16_t port() const;
  // "http://{address}:{port}", or "https://localhost:{port}" when serving TLS.
  std::string base_url() const;
  // The same with another host name (it must still reach 127.0.0.1).
  std::string base_url(std::string_view host) const;

  void script(std::string method, std::string path, std::vector<Answer> answers);
  void script(std::string method, std::string path, Answer answer);
  void set_default(Answer answer);
  // Answers every request that nothing else answers as a service that quotes what it was sent,
  // wherever it can: first a 307 to "/echo/" and the quote (so the URL a client reports holds it),
  // then there Answer::echo with `status`.
  void echo(Echo form, std::uint16_t status = 400);
  // Answers every request to `method` and `path` through `handler` (ahead of a script), for
  // answers that depend on the request.
  using Handler = std::function<Answer(const RecordedRequest& request)>;
  void handle(std::string method, std::string path, Handler handler);
  // Faults served ahead of handlers and scripts, each once, in the order queued: a test breaks one
  // call and the next goes through.
  void fault(std::string method, std::string path, Answer answer);

  // Every request read so far, in arrival order (preflights included).
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  void clear_requests();

  // How many requests it has fallen silent on so far (Answer::never, or head_then_stall once its
  // head is sent), counted as it falls silent: from then on a client can only wait.
  std::size_t silences() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillo::test
