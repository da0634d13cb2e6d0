#pragma once
// The program's HTTP and WebSocket clients (Boost.Beast and OpenSSL stay behind this header).
//
// Every client function is a task on the program's run time (runtime::Runtime::current()).
// Failures are values: HttpError / WsError, whose to_string() gives the texts that callers show.
// TLS always verifies the peer's chain and host name against the root bundle built into the
// program (Mozilla's roots, taken from the build machine's ca-certificates), plus any roots a
// caller adds in TlsSettings; there is no way to turn verification off.
//
// Nothing here logs a URL's query, a header value or a message body.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "runtime/runtime.hpp"

namespace quillo::net {

// ---------------------------------------------------------------------------------------------
// Status codes

// The standard reason phrase of a status code ("Not Found"), or nullopt for a code without one.
std::optional<std::string_view> reason_phrase(std::uint16_t status);
// The status as "{} {}": "404 Not Found", "599 <unknown status code>".
std::string status_text(std::uint16_t status);

// ---------------------------------------------------------------------------------------------
// Headers, queries, bodies

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The first value of header `name` (names compared without regard to ASCII case).
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Writes name=value pairs joined by "&" with the application/x-www-form-urlencoded rules:
// ASCII letters, digits and "*-._" stay, a space becomes "+", every other byte is %XX.
std::string form_urlencode(const QueryParams& params);
// Appends the encoded pairs to the query of `url` (adding "?" or "&" as needed, before any
// fragment).
std::string append_query(std::string_view url, const QueryParams& params);

// A multipart/form-data body: named parts, each with an optional file name and content type.
class Multipart {
 public:
  Multipart();  // picks a random boundary
  Multipart& text(std::string name, std::string value);
  Multipart& part(std::string name, std::string bytes, std::optional<std::string> filename = std::nullopt,
                  std::optional<std::string> content_type = std::nullopt);

  // "multipart/form-data; boundary=..."
  std::string content_type() const;
  // The encoded body, closing delimiter included.
  std::string body() const;
  const std::string& boundary() const { return boundary_; }
  // The parts without a file name, as (name, value): the form's text fields.
  std::vector<std::pair<std::string_view, std::string_view>> text_fields() const;

 private:
  struct Part {
    std::string name;
    std::string bytes;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
  };
  std::string boundary_;
  std::vector<Part> parts_;
};

// ---------------------------------------------------------------------------------------------
// Requests and answers

enum class Method { get, post, put, delete_ };
std::string_view method_name(Method method);  // "GET", "POST", "PUT", "DELETE"

struct Request {
  Method method = Method::get;
  std::string url;
  Headers headers;
  std::optional<std::string> body;

  static Request get(std::string url);
  static Request post(std::string url);
  static Request put(std::string url);
  static Request del(std::string url);

  Request& header(std::string name, std::string value);
  // "Authorization: Bearer {token}".
  Request& bearer(std::string_view token);
  // A compact JSON body with "Content-Type: application/json" (a DELETE may carry one too).
  Request& json(const json::Json& value);
  Request& json(const json::OrderedJson& value);
  Request& multipart(const Multipart& form);
  // Adds form-urlencoded query parameters to the URL.
  Request& query(const QueryParams& params);
};

enum class HttpErrorKind {
  builder,   // the request could not be built (e.g. no valid URL)
  request,   // transport failure, or the time-out struck before the head of the answer
  body,      // the answer body could not be read, or the time-out struck while reading it
  decode,    // the body is not the JSON that was asked for
  redirect,  // a redirect could not be followed
  status,    // the client check found a 4xx or 5xx status
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::request;
  // The request URL without its query (which can carry sign-in state), when known.
  std::optional<std::string> url;
  // The status code (kind status).
  std::optional<std::uint16_t> status;
  bool timed_out = false;
  // What went wrong underneath (e.g. "Connection refused"); not part of to_string().
  std::string cause;

  // "error sending request for url (http://127.0.0.1:4000/me)",
  // "HTTP status client error (401 Unauthorized) for url (...)".
  std::string to_string() const;
};

struct Response {
  std::uint16_t status = 0;
  Headers headers;
  // The URL that gave this answer (after redirects), without its query.
  std::string url;
  // The whole body, or the failure that cut it short.
  std::expected<std::string, HttpError> body = std::string();

  bool is_success() const { return status >= 200 && status <= 299; }
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  // The client's own status check: 400 to 599 fail with kind status, everything else passes.
  std::expected<void, HttpError> error_for_status() const;
  // The body, or its read failure.
  std::expected<std::string, HttpError> text() const { return body; }
  // The body parsed strictly as one JSON value; a body that is no JSON fails with kind decode.
  std::expected<json::Json, HttpError> json() const;
  std::expected<json::OrderedJson, HttpError> json_ordered() const;
};

// ---------------------------------------------------------------------------------------------
// The HTTP client

struct TlsSettings {
  // Further trusted roots in PEM form (each text may hold several certificates), e.g. a test CA.
  std::vector<std::string> extra_root_pem;
};

struct ClientSettings {
  // Bounds the whole exchange: connect, TLS, request, head and body, redirects included.
  std::optional<std::chrono::milliseconds> timeout;
  TlsSettings tls;
  // https anywhere, plain http only to this machine (is_https_or_loopback), for the request's
  // own address and for every redirect: a request to another address fails as a builder error,
  // a redirect to one as a redirect error naming it.
  bool plain_http_only_to_loopback = false;
};

// At most this many redirects are followed for one request.
inline constexpr int max_redirects = 10;

// Whether `url` is an absolute http or https URL with a host: one that HttpClient can send to.
// The authority must be a host with an optional port and nothing else: a user name, a port that
// is no number up to 65535, or text between the host or port and the first "/", "?" or "#"
// makes it no such URL.
bool is_http_url(std::string_view url);

// Where HttpClient sends a request for `url`: its scheme ("http" or "https"), host (a
// lower-case name, or an address without brackets) and port (the scheme's default when none is
// written), as the client parses them; when is_http_url is false, why ("user information is not
// allowed", "invalid port", "unexpected text after the host", "empty host", ...).
struct HttpDestination {
  std::string scheme;
  std::string host;
  bool host_is_ip = false;
  std::string port;
};
std::expected<HttpDestination, std::string> http_destination(std::string_view url);

// https, or plain http to this machine: 127.0.0.1, ::1 or localhost (other addresses of the
// loopback range are not taken for it). Decided on the host the client connects to, not on the
// text: "http://localhost.evil.example/" goes to evil.example.
bool is_https_or_loopback(const HttpDestination& destination);

// One HTTP/1.1 client. It keeps no connection, cookie or state between requests: every send()
// opens its own connection and closes it at the end. Redirects (301, 302, 303, 307, 308) are
// followed; "Authorization" is dropped on a redirect to another origin, and a redirect from
// https to http is refused. Copies share the same settings.
class HttpClient {
 public:
  // A client with default settings (no time-out, built-in roots).
  HttpClient();
  // Fails with the reason when the settings cannot be used (e.g. an extra root that is no PEM).
  static std::expected<HttpClient, std::string> build(ClientSettings settings);

  // Sends the request and reads the whole answer. Fails for builder, request and redirect
  // errors; a body that cannot be read is reported in Response::body. Must run on the run time.
  runtime::Task<std::expected<Response, HttpError>> send(Request request) const;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// The WebSocket client

struct WsMessage {
  enum class Kind { text, binary, close };
  Kind kind = Kind::text;
  std::string text;                 // text
  std::vector<std::uint8_t> bytes;  // binary
  // close: the peer's close code (none when its Close frame carried no code) and reason.
  std::optional<std::uint16_t> close_code;
  std::string close_reason;
};

enum class WsErrorKind {
  connect,    // the URL, name lookup, TCP, TLS or the opening handshake failed
  timed_out,  // the connect time-out struck
  closed,     // the connection is closed (after the Close exchange, or cancelled)
  io,         // a read or write failed on an open connection
};

struct WsError {
  WsErrorKind kind = WsErrorKind::io;
  // What went wrong, without the URL (its query may carry a credential).
  std::string message;
  std::string to_string() const { return message; }
};

struct WsSettings {
  std::optional<std::chrono::milliseconds> connect_timeout;
  TlsSettings tls;
  // The largest message a receive takes; a larger one fails the connection (kind io, "message
  // larger than {} bytes"). Unset: 16 MiB.
  std::optional<std::size_t> max_message_bytes;
};

class WebSocket;
struct WsShared;

// The sending half of a split WebSocket. One task at a time may use it.
class WsSender {
 public:
  runtime::Task<std::expected<void, WsError>> send_text(std::string text);
  runtime::Task<std::expected<void, WsError>> send_binary(std::vector<std::uint8_t> bytes);
  // Sends a Close frame with `code` and `reason` and waits for the peer's Close (read by the
  // receiving half if one is reading) before the connection is shut.
  runtime::Task<std::expected<void, WsError>> close(std::uint16_t code, std::string reason = {});

 private:
  friend class WebSocket;
  explicit WsSender(std::shared_ptr<WsShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<WsShared> shared_;
};

// The receiving half of a split WebSocket. One task at a time may use it.
class WsReceiver {
 public:
  // The next text or binary message, or the peer's Close (once); after that kind closed.
  // Pings are answered on the way.
  runtime::Task<std::expected<WsMessage, WsError>> receive();

 private:
  friend class WebSocket;
  explicit WsReceiver(std::shared_ptr<WsShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<WsShared> shared_;
};

// A WebSocket over TCP ("ws://") or TLS ("wss://", verified like HTTP). The opening handshake
// sends the standard headers only. A send and a receive may be in flight at the same time (from
// two tasks after split()); two sends or two receives may not. Cancelling a pending operation
// (abort, time-out) shuts the connection, since a half-read or half-written frame cannot resume.
// Dropping every handle shuts the connection without a Close frame.
class WebSocket {
 public:
  static runtime::Task<std::expected<WebSocket, WsError>> connect(std::string url, WsSettings settings = {});

  runtime::Task<std::expected<void, WsError>> send_text(std::string text);
  runtime::Task<std::expected<void, WsError>> send_binary(std::vector<std::uint8_t> bytes);
  runtime::Task<std::expected<WsMessage, WsError>> receive();
  runtime::Task<std::expected<void, WsError>> close(std::uint16_t code, std::string reason = {});

  // Splits the connection into a sending and a receiving half that two tasks use at once.
  std::pair<WsSender, WsReceiver> split() &&;

 private:
  explicit WebSocket(std::shared_ptr<WsShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<WsShared> shared_;
};

}  // namespace quillo::net
