#pragma once
// The program's one web-service client: every call to the web service (the account's calls, the
// speech token request, the reachability poll, the dictation's server correction and usage
// report, command mode's request, the benchmark's formatter) follows its pattern: the API base
// URL joined with a path by plain concatenation, a fresh HTTP client per call (or one the caller
// keeps, as the poll does), the access token as a bearer header or the client platform string
// as X-Quillo-Platform, an optional JSON or multipart body, and one of three status rules.
// Failures come back as ApiError, whose to_string() is the text the owning operation embeds in
// its own message ("Stats fetch failed: {}"). Like net.hpp, it keeps Beast and Asio out.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "net/net.hpp"
#include "runtime/runtime.hpp"

namespace quillo::net {

// The operating system's version numbers as "major.minor.build", or nullopt when the system
// does not report them. On this machine: the kernel release's leading numbers.
std::optional<std::string> os_version();

// The client platform string "windows/{version}/x86_64/1.0.31", with "Unknown" as the version
// when none is known. Built anew on every call.
std::string platform_string();
std::string platform_string(const std::optional<std::string>& os_version);

// The header that carries platform_string() on the sign-in calls.
inline constexpr std::string_view platform_header = "X-Quillo-Platform";

// Copies the current access token (taking its lock for the copy only); nullopt when signed out.
using AccessToken = std::function<std::optional<std::string>()>;

enum class Auth {
  none,      // neither header
  bearer,    // "Authorization: Bearer {token}"; without a token the call fails, sending nothing
  platform,  // X-Quillo-Platform: platform_string()
};

enum class StatusRule {
  success_only,  // 200-299 succeed; the failure text is the status, "404 Not Found"
  client_check,  // 400-599 fail with the HTTP client's description; 1xx-3xx succeed
  below_400,     // 100-399 succeed; the owning operation words the failure from the answer
};

// One call: ApiRequest::get("/me").with_auth(Auth::bearer).with_timeout(5s).
struct ApiRequest {
  Method method = Method::get;
  std::string path;  // appended to the base URL as it stands
  Auth auth = Auth::none;
  StatusRule rule = StatusRule::success_only;
  std::optional<json::OrderedJson> json;
  std::optional<Multipart> multipart;
  QueryParams query;  // form-urlencoded
  std::optional<std::chrono::milliseconds> timeout;

  static ApiRequest get(std::string path);
  static ApiRequest post(std::string path);
  static ApiRequest put(std::string path);
  static ApiRequest del(std::string path);

  ApiRequest& with_auth(Auth value);
  ApiRequest& with_rule(StatusRule value);
  ApiRequest& with_json(json::OrderedJson value);
  ApiRequest& with_multipart(Multipart value);
  ApiRequest& with_query(QueryParams value);
  ApiRequest& with_timeout(std::chrono::milliseconds value);
};

enum class ApiErrorKind {
  not_authenticated,  // a bearer call without a token; nothing was sent
  client_build,       // the HTTP client could not be built
  http,               // the client's failure (builder, sending, redirect, or the client check)
  status,             // the status rule refused the answer's status
};

// The values one request carried that no text from its peer may repeat: the bearer token, and
// every JSON member, multipart text field and query parameter with a secret's name (see
// is_secret_name), with the spellings they take on the wire (JSON-escaped, form-encoded). A text
// scrubbed of them keeps none of them whole, nor any part of at least `min_part` bytes, in any ASCII
// letter case: 8 bytes of a random token still hold about 48 bits, while a shorter part no longer
// identifies it and matching shorter parts would start to cut ordinary words out of messages.
class Secrets {
 public:
  static constexpr std::size_t min_part = 8;
  // A value shorter than this is no secret worth removing (it is guessed at once), and removing
  // it would cut its letters out of every word of a message.
  static constexpr std::size_t min_secret = 4;
  // What stands where a secret was.
  static constexpr std::string_view marker = "***";

  // A value of min_secret bytes or more (a shorter one is ignored).
  void add(std::string_view value);
  // The string (and number) values of every member with a secret's name, at any depth.
  void add_json(const json::OrderedJson& value);
  void add_query(const QueryParams& params);
  void add_multipart(const Multipart& form);
  bool empty() const { return values_.empty(); }

  // `text` with every stretch that repeats a secret (whole, or a part of min_part bytes or more)
  // replaced by the marker, cut only at whole UTF-8 characters. Should the result still hold one
  // (a marker joined with its neighbours into a secret), it is withheld() alone.
  std::string scrub(std::string_view text) const;
  // Whether `text` repeats a secret, whole or in part.
  bool found_in(std::string_view text) const;
  // What stands for a whole text that cannot be scrubbed: the marker, or nothing should a secret
  // be spelt like it.
  std::string withheld() const;

 private:
  std::vector<bool> covered(std::string_view text) const;
  std::vector<std::string> values_;  // lower-cased
};

// A JSON member or parameter name that holds a secret: "code", "state", or one ending in "token",
// "password", "secret" or "verifier", compared without case, "_" and "-" ("refresh_token",
// "codeVerifier", "idToken").
bool is_secret_name(std::string_view name);

// The most a text from a peer keeps when an error quotes it.
inline constexpr std::size_t peer_excerpt_limit = 200;

// A peer's text as the program may show, log or return it: on one line (control characters and
// U+2028/U+2029 as spaces), every secret removed, at most peer_excerpt_limit bytes, cut before a
// UTF-8 continuation byte and followed by "..." when cut.
std::string peer_excerpt(std::string_view text, const Secrets& secrets);

// A refused answer's body as the web client hands it on: a JSON body written again compactly with
// every string in it (member names too) a peer_excerpt, so callers still read its members; any
// other body as one peer_excerpt.
std::string scrubbed_body(std::string_view body, const Secrets& secrets);

struct ApiError {
  ApiErrorKind kind = ApiErrorKind::http;
  std::optional<HttpError> http;        // kind http; a URL a redirect gave and the cause scrubbed
  std::string build_reason;             // kind client_build
  std::optional<std::uint16_t> status;  // kinds status, and http from the client check
  // kind status: the answer's body as scrubbed_body gives it, when it could be read. It holds no
  // secret of the request and no line break, whatever the service echoed.
  std::optional<std::string> body;

  // "Not authenticated", "HTTP client build failed: {}", the client's description, or the
  // status as "401 Unauthorized".
  std::string to_string() const;
  // The body as an error text may quote it: at most peer_excerpt_limit bytes ("" without one).
  std::string body_excerpt() const;
};

// What a log line may say of a refused answer: the answer's own error message (its "error" string,
// else "error.message", else "message"), as a peer_excerpt; empty when it has none.
std::string peer_error_message(std::string_view body, const Secrets& secrets = {});
// The status as "400 Bad Request", then ": " and peer_error_message when there is one.
std::string loggable_refusal(std::uint16_t status, const std::optional<std::string>& body);

// The web service as the calls see it: the base URL (used unaltered) and the access token.
class Api {
 public:
  Api(std::string base_url, AccessToken access_token, TlsSettings tls = {});
  // The service as one operation sees it that was handed a copy of the access token.
  static Api with_token(std::string base_url, std::string access_token);

  const std::string& base_url() const { return base_url_; }
  // base + path, no separator added or removed.
  std::string url(std::string_view path) const;

  // One call with a new client of its own.
  runtime::Task<std::expected<Response, ApiError>> send(ApiRequest request) const;
  // One call on a client the caller keeps across attempts (the request's timeout is ignored).
  runtime::Task<std::expected<Response, ApiError>> send(ApiRequest request, const HttpClient& client) const;

  // A client for send(request, client), with this service's TLS settings.
  std::expected<HttpClient, std::string> make_client(std::optional<std::chrono::milliseconds> timeout) const;

 private:
  std::optional<std::string> token_for(const ApiRequest& request) const;
  runtime::Task<std::expected<Response, ApiError>> exchange(ApiRequest request, const HttpClient& client,
                                                            std::optional<std::string> token) const;

  std::string base_url_;
  AccessToken access_token_;
  TlsSettings tls_;
};

}  // namespace quillo::net
