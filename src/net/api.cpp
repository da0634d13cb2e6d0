// The web-service client and the client platform string.
#include "net/api.hpp"

#include <sys/utsname.h>

#include <fmt/core.h>

#include "log/log.hpp"
#include "quillo/build_config.hpp"

namespace quillo::net {

// Reads up to three dot-separated digit runs from the start of the kernel release and ignores
// whatever follows them. "6.1.0-18-amd64" gives "6.1.0", and "6.1-rc2" stops at the "-" after the
// second number and gives "6.1.0" through the preset third entry.
std::optional<std::string> os_version() {
  utsname info{};
  if (uname(&info) != 0) return std::nullopt;
  // The release starts with the version numbers ("6.1.0-18-amd64"); a missing third one is 0.
  std::string_view release(info.release);
  std::string numbers[3] = {"", "", "0"};
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t digits = 0;
    while (at + digits < release.size() && release[at + digits] >= '0' && release[at + digits] <= '9')
      ++digits;
    if (digits == 0) {
      // A missing first or second number makes the version unknown, as in "6.", while "6.1."
      // merely keeps the preset "0".
      if (i < 2) return std::nullopt;
      break;
    }
    // The digits stay text, so no length of number can overflow.
    numbers[i] = std::string(release.substr(at, digits));
    at += digits;
    if (at >= release.size() || release[at] != '.') break;
    ++at;
  }
  // Reached with an empty second entry when the loop stopped right after the first number, as for
  // "6-custom", where no dot follows.
  if (numbers[1].empty()) return std::nullopt;
  return fmt::format("{}.{}.{}", numbers[0], numbers[1], numbers[2]);
}

std::string platform_string() { return platform_string(os_version()); }

std::string platform_string(const std::optional<std::string>& version) {
  return fmt::format("{}/{}/{}/{}", "windows", version.value_or("Unknown"), "x86_64", build::version);
}

// The optional fields may be unset even when the kind calls for them: a missing HttpError falls
// back to a general text, and a missing status is passed on as 0. The final return serves only a
// kind outside the enumerators.
std::string ApiError::to_string() const {
  switch (kind) {
    case ApiErrorKind::not_authenticated:
      return "Not authenticated";
    case ApiErrorKind::client_build:
      return fmt::format("HTTP client build failed: {}", build_reason);
    case ApiErrorKind::http:
      return http ? http->to_string() : std::string("error sending request");
    case ApiErrorKind::status:
      return status_text(status.value_or(0));
  }
  return {};
}

namespace {
// Sets the kind alone; the caller fills in whichever fields belong to that kind.
ApiError failure(ApiErrorKind kind) {
  ApiError error;
  error.kind = kind;
  return error;
}
}  // namespace

namespace {
// Everything but method and path keeps its default: no auth header, the success_only rule, no
// body, no query and no timeout.
ApiRequest request_of(Method method, std::string path) {
  ApiRequest r;
  r.method = method;
  r.path = std::move(path);
  return r;
}
}  // namespace

ApiRequest ApiRequest::get(std::string path) { return request_of(Method::get, std::move(path)); }
ApiRequest ApiRequest::post(std::string path) { return request_of(Method::post, std::move(path)); }
ApiRequest ApiRequest::put(std::string path) { return request_of(Method::put, std::move(path)); }
ApiRequest ApiRequest::del(std::string path) { return request_of(Method::delete_, std::move(path)); }

// The setters return the object they were called on so that calls can be chained. On a temporary
// from get() or post(), the result must be copied or moved within the same full expression,
// because a reference kept to it would dangle.
ApiRequest& ApiRequest::with_auth(Auth value) {
  auth = value;
  return *this;
}
ApiRequest& ApiRequest::with_rule(StatusRule value) {
  rule = value;
  return *this;
}
// Setting JSON does not clear a multipart body; when both are present, exchange sends the JSON
// one.
ApiRequest& ApiRequest::with_json(json::OrderedJson value) {
  json = std::move(value);
  return *this;
}
ApiRequest& ApiRequest::with_multipart(Multipart value) {
  multipart = std::move(value);
  return *this;
}
ApiRequest& ApiRequest::with_query(QueryParams value) {
  query = std::move(value);
  return *this;
}
ApiRequest& ApiRequest::with_timeout(std::chrono::milliseconds value) {
  timeout = value;
  return *this;
}

Api::Api(std::string base_url, AccessToken access_token, TlsSettings tls)
    : base_url_(std::move(base_url)), access_token_(std::move(access_token)), tls_(std::move(tls)) {}

Api Api::with_token(std::string base_url, std::string access_token) {
  // The closure owns its copy of the token and returns a fresh copy on each call, so a later
  // sign-out or renewal elsewhere does not affect this Api. An empty string still counts as a
  // token, since only the optional's presence is checked.
  return Api(std::move(base_url), [token = std::move(access_token)] { return std::optional(token); });
}

std::string Api::url(std::string_view path) const { return fmt::format("{}{}", base_url_, path); }

std::expected<HttpClient, std::string> Api::make_client(
    std::optional<std::chrono::milliseconds> timeout) const {
  return HttpClient::build(ClientSettings{timeout, tls_});
}

std::optional<std::string> Api::token_for(const ApiRequest& request) const {
  // nullopt can mean that no bearer token is wanted or that there is none to give, which is why
  // both send overloads check the auth mode again. Testing the function first avoids calling an
  // empty std::function.
  if (request.auth != Auth::bearer || !access_token_) return std::nullopt;
  return access_token_();
}

runtime::Task<std::expected<Response, ApiError>> Api::send(ApiRequest request) const {
  // The token is copied before anything else, so a signed-out call builds and sends nothing.
  auto token = token_for(request);
  if (request.auth == Auth::bearer && !token)
    co_return std::unexpected(failure(ApiErrorKind::not_authenticated));
  auto client = make_client(request.timeout);
  if (!client) {
    ApiError error = failure(ApiErrorKind::client_build);
    error.build_reason = client.error();
    co_return std::unexpected(std::move(error));
  }
  // The client lives in this coroutine's frame, and awaiting here keeps it alive while exchange
  // uses it by reference.
  co_return co_await exchange(std::move(request), *client, std::move(token));
}

// The task holds references to the client and to this Api, so both must outlive it.
runtime::Task<std::expected<Response, ApiError>> Api::send(ApiRequest request,
                                                           const HttpClient& client) const {
  auto token = token_for(request);
  if (request.auth == Auth::bearer && !token)
    co_return std::unexpected(failure(ApiErrorKind::not_authenticated));
  co_return co_await exchange(std::move(request), client, std::move(token));
}

runtime::Task<std::expected<Response, ApiError>> Api::exchange(ApiRequest request, const HttpClient& client,
                                                               std::optional<std::string> token) const {
  Request http{request.method, url(request.path), {}, std::nullopt};
  http.query(request.query);
  if (token) http.bearer(*token);
  if (request.auth == Auth::platform) http.header(std::string(platform_header), platform_string());
  if (request.json)
    http.json(*request.json);
  else if (request.multipart)
    http.multipart(*request.multipart);

  // What this request carried that the service's words must not bring back.
  Secrets secrets;
  // Secrets are gathered before sending so that they are ready for whichever failure path follows.
  // They come from the request, which is still intact because its body and query were not moved
  // into the HTTP message.
  if (token) secrets.add(*token);
  if (request.json) secrets.add_json(*request.json);
  if (request.multipart) secrets.add_multipart(*request.multipart);
  secrets.add_query(request.query);
  // The request's own URL is ours; one that a redirect gave is the service's words.
  const std::string own_url = log::url_without_query(http.url);
  // A URL equal to our own is left readable, while a different one is scrubbed; the cause is
  // scrubbed in either case. The captured references stay valid across the await because their
  // targets live in this coroutine's frame.
  const auto scrubbed = [&secrets, &own_url](HttpError error) {
    if (error.url && *error.url != own_url) error.url = secrets.scrub(*error.url);
    error.cause = secrets.scrub(error.cause);
    return error;
  };

  auto response = co_await client.send(std::move(http));
  if (!response) {
    ApiError error = failure(ApiErrorKind::http);
    error.http = scrubbed(std::move(response.error()));
    co_return std::unexpected(std::move(error));
  }

  // The rule decides both what counts as failure and which error kind reports it. A 404 under
  // client_check becomes kind http with the status set as well, but kind status under the other
  // two rules. A 302 is refused by success_only and returned as a response by below_400.
  switch (request.rule) {
    case StatusRule::client_check:
      if (auto checked = response->error_for_status(); !checked) {
        ApiError error = failure(ApiErrorKind::http);
        error.status = response->status;
        error.http = scrubbed(std::move(checked.error()));
        co_return std::unexpected(std::move(error));
      }
      break;
    case StatusRule::success_only:
    case StatusRule::below_400:
      if (request.rule == StatusRule::success_only ? !response->is_success() : response->status >= 400) {
        ApiError error = failure(ApiErrorKind::status);
        error.status = response->status;
        // Without a readable body the error still carries the status, and its body stays nullopt.
        if (response->body) error.body = scrubbed_body(*response->body, secrets);
        co_return std::unexpected(std::move(error));
      }
      break;
  }
  // The explicit move is needed because dereferencing the expected yields an lvalue, which would
  // otherwise be copied along with its body.
  co_return std::move(*response);
}

}  // namespace quillo::net
