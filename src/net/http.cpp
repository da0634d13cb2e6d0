// The HTTP client: one connection per request, redirects, the whole-exchange time-out.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "log/log.hpp"
#include "net/detail.hpp"

namespace quillo::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using detail::Target;

// Sends one request and follows its redirects, opening a new connection for each hop. send() puts
// an Exchange on its own strand and gives run_exchange to run_io; run_exchange checks the address
// and headers, then loops through build_request, one_hop and the redirect rules until an answer or
// an error ends it. The Exchange is shared with the shut callback, which closes whatever is
// pending, so that the waiting step fails and cause_of can name the time-out or cancellation.
// Failures travel back as HttpError values, and the settings and TLS context are read-only once
// build() has made them.
struct HttpClient::Impl {
  ClientSettings settings;
  std::shared_ptr<asio::ssl::context> tls;
};

namespace {

// Makes each operation return its error code in a tuple instead of throwing. Every failing step
// can then become an HttpError, where a throw would skip the send() in deliver.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// 67,108,864 bytes, in place of Beast's default of 8 MiB for a response. A longer body fails the
// read; it is not cut to fit.
constexpr std::size_t body_limit = 64 * 1024 * 1024;
constexpr std::uint32_t header_limit = 64 * 1024;

// One request in flight, with its redirects. Touched only on its strand.
struct Exchange {
  explicit Exchange(detail::Strand s) : strand(std::move(s)) {}
  detail::Strand strand;
  // Both pointers refer to locals of one_hop and own nothing. They are null outside the step that
  // uses them, so close() can run at any moment on the strand.
  tcp::resolver* resolver = nullptr;
  tcp::socket* socket = nullptr;  // the TCP socket of the current connection
  // Stays set once close() has run: one_hop reads it to stop when there was no pending operation
  // to cancel.
  bool shut = false;
  bool timed_out = false;

  // A pending lookup, connect, read or write completes with an error after this. Between steps
  // both pointers may be null, and then the flag alone stops the exchange. A second call is
  // harmless, since errors from a socket already closed are ignored.
  void close() {
    shut = true;
    if (resolver != nullptr) resolver->cancel();
    if (socket != nullptr) {
      boost::system::error_code ignored;
      socket->shutdown(tcp::socket::shutdown_both, ignored);
      socket->close(ignored);
    }
  }
};

// The query is cut off here, so callers pass the full URL. Without a URL the error names none.
HttpError make_error(HttpErrorKind kind, std::optional<std::string> url, std::string cause,
                     bool timed_out = false) {
  HttpError error;
  error.kind = kind;
  if (url) error.url = log::url_without_query(*url);
  error.cause = std::move(cause);
  error.timed_out = timed_out;
  return error;
}

// The time-out is tested first because it sets both flags: with the order swapped, it would be
// reported as "cancelled". Otherwise the low-level error is the real cause.
std::string cause_of(const Exchange& ex, const boost::system::error_code& ec) {
  if (ex.timed_out) return "timed out";
  if (ex.shut) return "cancelled";
  return detail::describe(ec);
}

http::verb verb_of(Method method) {
  switch (method) {
    case Method::get:
      return http::verb::get;
    case Method::post:
      return http::verb::post;
    case Method::put:
      return http::verb::put;
    case Method::delete_:
      return http::verb::delete_;
  }
  return http::verb::get;
}

bool allowed_by(const ClientSettings& settings, const Target& target) {
  return !settings.plain_http_only_to_loopback ||
         is_https_or_loopback(HttpDestination{target.scheme, target.host, target.host_is_ip, target.port});
}

bool same_origin(const Target& a, const Target& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// A header that could not be written as one line is refused, so no value (a token from an
// answer, say) can smuggle in further headers.
bool writable(const Header& h) {
  auto token_char = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  // The length 3 is needed because the set ends in a NUL, which would otherwise end the literal
  // and leave only CR and LF. An empty value passes, an empty name does not.
  return !h.name.empty() && std::ranges::all_of(h.name, token_char) &&
         h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// Removes every match in any letter case, as a request may carry the same header more than once.
void drop_header(Headers& headers, std::string_view name) {
  std::erase_if(headers, [name](const Header& h) { return boost::beast::iequals(h.name, name); });
}

// Other 3xx codes, such as 304, are handed to the caller as ordinary answers.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one connection gave: the head and the body, or the failure before the head.
struct Hop {
  std::optional<HttpError> error;  // before the head: nothing else is set
  std::uint16_t status = 0;
  Headers headers;
  std::expected<std::string, HttpError> body = std::string();
};

// Serves the plain socket and the TLS stream alike. The head and the body are read in two steps,
// so a failure after the head still leaves the status and headers usable.
template <class Stream>
asio::awaitable<Hop> transfer(Stream& stream, Exchange& ex, const http::request<http::string_body>& req,
                              const std::string& url) {
  Hop hop;
  // Reads the flags of `ex` when the failure is built, since they may be set while an operation is
  // waiting.
  auto failed = [&](HttpErrorKind kind, const boost::system::error_code& ec) {
    return make_error(kind, url, cause_of(ex, ec), ex.timed_out);
  };
  if (auto [ec, n] = co_await http::async_write(stream, req, use_tuple); ec) {
    hop.error = failed(HttpErrorKind::request, ec);
    co_return hop;
  }
  // Both reads must share this buffer: the head read may already have taken in the first bytes of
  // the body.
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(body_limit);
  parser.header_limit(header_limit);
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple); ec) {
    hop.error = failed(HttpErrorKind::request, ec);
    co_return hop;
  }
  hop.status = static_cast<std::uint16_t>(parser.get().result_int());
  // The parser's names and values are views into its own storage, so they are copied. Repeated
  // fields stay separate entries, in order.
  for (const auto& field : parser.get()) {
    hop.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
  }
  // Goes on with the same parser. A failure goes into `body`, not `error`, so run_exchange still
  // sees a hop with a valid head.
  if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple); ec) {
    hop.body = std::unexpected(failed(HttpErrorKind::body, ec));
  } else {
    hop.body = std::move(parser.get().body());
  }
  co_return hop;
}

// Connects to `target` and runs one request/answer on the connection.
asio::awaitable<Hop> one_hop(Exchange& ex, const HttpClient::Impl& client, const Target& target,
                             const http::request<http::string_body>& req, const std::string& url) {
  auto failed = [&](const boost::system::error_code& ec) {
    Hop hop;
    hop.error = make_error(HttpErrorKind::request, url, cause_of(ex, ec), ex.timed_out);
    return hop;
  };
  // Catches a shut that came before the first hop or between two. If the time-out strikes while a
  // redirect's body is read, for example, the redirect is still taken up and ends here as "timed
  // out".
  if (ex.shut) co_return failed(asio::error::operation_aborted);

  tcp::resolver resolver(ex.strand);
  ex.resolver = &resolver;
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(target.host, target.port, use_tuple);
  ex.resolver = nullptr;
  if (resolve_ec) co_return failed(resolve_ec);
  // The lookup may have succeeded just before close() ran, when there was no socket to close yet.
  // Without this test the connection would still be opened.
  if (ex.shut) co_return failed(asio::error::operation_aborted);

  tcp::socket socket(ex.strand);
  ex.socket = &socket;
  // Declared after the socket and so destroyed before it: on every way out the pointer is cleared
  // while the socket still exists.
  struct Forget {
    Exchange& ex;
    ~Forget() { ex.socket = nullptr; }
  } forget{ex};

  // Tries the resolved addresses in turn until one connects; when none does, `ec` is the error of
  // the last attempt.
  if (auto [ec, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple); ec)
    co_return failed(ec);

  if (!target.secure()) {
    Hop hop = co_await transfer(socket, ex, req, url);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    co_return hop;
  }

  // The stream only refers to the socket, so `ex.socket` still reaches the connection and close()
  // works the same under TLS.
  asio::ssl::stream<tcp::socket&> tls(socket, *client.tls);
  // Must come before the handshake, which sends the server name in its first message and checks
  // the certificate against the expected name.
  if (!detail::set_tls_peer(tls.native_handle(), target)) {
    co_return failed(boost::system::error_code(asio::error::invalid_argument));
  }
  if (auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple); ec)
    co_return failed(ec);
  // No TLS close_notify exchange: the answer is complete, and the connection is dropped.
  co_return co_await transfer(tls, ex, req, url);
}

// The request as Beast writes it. Beast throws for a start line or a field that its limits
// refuse (64 KiB, e.g. a host name that long): that is a request that cannot be built.
std::expected<http::request<http::string_body>, HttpError> build_request(const Request& request,
                                                                         const Target& target,
                                                                         const std::string& url) {
  try {
    http::request<http::string_body> req{verb_of(request.method), target.path_and_query, 11};
    req.set(http::field::host, target.host_header);
    // insert() keeps repeated names as separate lines, where set() would leave only the last.
    for (const Header& h : request.headers) req.insert(h.name, h.value);
    if (request.body) {
      req.body() = *request.body;
      // Derives Content-Length from the body, so the body must be in place first: "abc" gives 3.
      req.prepare_payload();
    } else if (request.method == Method::post || request.method == Method::put) {
      // A POST or PUT without a body still states a length of zero; a GET or DELETE without one
      // sends no length.
      req.content_length(0);
    }
    return req;
  } catch (const std::exception& e) {
    return std::unexpected(make_error(HttpErrorKind::builder, url, e.what()));
  }
}

// Takes its arguments by value because it runs on the strand apart from the task in send(), which
// may unwind first when cancelled.
asio::awaitable<std::expected<Response, HttpError>> run_exchange(
    std::shared_ptr<Exchange> ex, std::shared_ptr<const HttpClient::Impl> client, Request request) {
  auto target = detail::parse_target(request.url, {"http", "https"});
  if (!target) {
    // A text that does not parse names no URL; one with another scheme does.
    bool parsed = boost::urls::parse_uri(request.url).has_value();
    co_return std::unexpected(make_error(HttpErrorKind::builder,
                                         parsed ? std::optional(request.url) : std::nullopt, target.error()));
  }

  if (!allowed_by(client->settings, *target)) {
    co_return std::unexpected(
        make_error(HttpErrorKind::builder, request.url, "plain http only to this machine"));
  }

  // Checking once is enough, since redirects only remove headers.
  if (!std::ranges::all_of(request.headers, writable)) {
    co_return std::unexpected(make_error(HttpErrorKind::builder, request.url, "invalid header"));
  }

  // The address of the current hop, query included, because the next Location is resolved against
  // it.
  std::string url = request.url;
  for (int redirects = 0;; ++redirects) {
    auto req = build_request(request, *target, url);
    if (!req) co_return std::unexpected(std::move(req.error()));

    Hop hop = co_await one_hop(*ex, *client, *target, *req, url);
    if (hop.error) co_return std::unexpected(std::move(*hop.error));

    auto location = find_header(hop.headers, "Location");
    if (!is_redirect(hop.status) || !location) {
      co_return Response{hop.status, std::move(hop.headers), log::url_without_query(url),
                         std::move(hop.body)};
    }

    // The next address, relative to this one. An unusable Location leaves the answer as it is.
    auto base = boost::urls::parse_uri(url);
    auto reference = boost::urls::parse_uri_reference(*location);
    boost::urls::url next;
    if (!base || !reference || !boost::urls::resolve(*base, *reference, next)) {
      co_return Response{hop.status, std::move(hop.headers), log::url_without_query(url),
                         std::move(hop.body)};
    }
    std::string next_url(next.buffer());
    // With a maximum of 10, the tenth redirect passes (9 + 1 is not above 10) and the eleventh
    // fails, so one call makes at most 11 requests.
    if (redirects + 1 > max_redirects) {
      co_return std::unexpected(make_error(HttpErrorKind::redirect, next_url, "too many redirects"));
    }
    auto next_target = detail::parse_target(next_url, {"http", "https"});
    if (!next_target)
      co_return std::unexpected(make_error(HttpErrorKind::redirect, next_url, next_target.error()));
    // Holds whatever the client settings say, even when the plain http address is this machine.
    if (target->secure() && !next_target->secure()) {
      co_return std::unexpected(make_error(HttpErrorKind::redirect, next_url, "redirect from https to http"));
    }
    // Each hop keeps the rule of the first: a loopback address cannot hand the request on to
    // plain http elsewhere.
    if (!allowed_by(client->settings, *next_target)) {
      co_return std::unexpected(
          make_error(HttpErrorKind::redirect, next_url, "redirect to plain http outside this machine"));
    }

    // 303, and 301/302 after a POST, continue as a GET without the body.
    bool to_get =
        hop.status == 303 || ((hop.status == 301 || hop.status == 302) && request.method == Method::post);
    // The change lasts for all later hops. A 307 or 308 keeps method and body, as does a 301 or
    // 302 after a PUT or DELETE.
    if (to_get && request.method != Method::get) {
      request.method = Method::get;
      request.body.reset();
      drop_header(request.headers, "Content-Type");
      drop_header(request.headers, "Content-Length");
    }
    // Once dropped, the header does not return, even if a later redirect leads back to the first
    // origin.
    if (!same_origin(*target, *next_target)) drop_header(request.headers, "Authorization");
    url = std::move(next_url);
    target = std::move(next_target);
  }
}

}  // namespace

namespace detail {
// target<T>() gives null unless exactly that type is held, hence the two tries. A strand is
// unwrapped to its inner executor, so the new strand is not stacked on another.
asio::io_context::executor_type io_executor(const Executor& fallback) {
  const Executor executor = runtime::Runtime::current() ? runtime::Runtime::current()->executor() : fallback;
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return *io;
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
    return strand->get_inner_executor();
  throw std::logic_error("network I/O runs on an io_context");
}
}  // namespace detail

bool is_http_url(std::string_view url) { return detail::parse_target(url, {"http", "https"}).has_value(); }

std::expected<HttpDestination, std::string> http_destination(std::string_view url) {
  auto target = detail::parse_target(url, {"http", "https"});
  if (!target) return std::unexpected(std::move(target.error()));
  return HttpDestination{std::move(target->scheme), std::move(target->host), target->host_is_ip,
                         std::move(target->port)};
}

bool is_https_or_loopback(const HttpDestination& destination) {
  if (destination.scheme == "https") return true;
  return destination.host_is_ip ? destination.host == "127.0.0.1" || destination.host == "::1"
                                : destination.host == "localhost";
}

HttpClient::HttpClient() {
  auto built = build(ClientSettings{});
  // The built-in roots always load; the default settings name nothing that could fail.
  impl_ = built ? built->impl_ : nullptr;
}

std::expected<HttpClient, std::string> HttpClient::build(ClientSettings settings) {
  // Must run before `settings` is moved into the Impl. An unreadable extra root is reported here
  // and not at the first request.
  auto tls = detail::shared_tls_context(settings.tls);
  if (!tls) return std::unexpected(tls.error());
  auto impl = std::make_shared<Impl>();
  impl->settings = std::move(settings);
  impl->tls = std::move(*tls);
  return HttpClient(std::move(impl));
}

runtime::Task<std::expected<Response, HttpError>> HttpClient::send(Request request) const {
  // `impl_` is null when the default constructor could not build, or after the client was moved
  // from.
  if (!impl_) co_return std::unexpected(make_error(HttpErrorKind::builder, request.url, "client not built"));
  auto executor = detail::io_executor(co_await asio::this_coro::executor);
  // A strand per request lets separate requests run in parallel, while the steps of one never
  // overlap with its shut callback.
  auto ex = std::make_shared<Exchange>(asio::make_strand(executor));
  // Holds the Exchange by shared pointer, since the posted callback may run after the exchange has
  // ended; it then finds null pointers and only sets flags.
  auto shut = [ex](bool timed_out) {
    // Keeps an earlier time-out on record when a cancellation follows it.
    ex->timed_out = ex->timed_out || timed_out;
    ex->close();
  };
  co_return co_await detail::run_io(ex->strand, run_exchange(ex, impl_, std::move(request)), shut,
                                    impl_->settings.timeout);
}

}  // namespace quillo::net
