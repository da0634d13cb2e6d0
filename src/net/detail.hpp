#pragma once
// Internal to src/net: the pieces the HTTP and WebSocket clients share. Pulls in Asio, Beast and
// OpenSSL, so only the .cpp files of this folder include it.
#include <chrono>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "net/net.hpp"
#include "runtime/runtime.hpp"

namespace quillo::net::detail {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
// A strand straight over the io_context's executor: small enough for an any_io_executor to hold
// in place, and its dispatch asks the inner executor nothing through type erasure, so neither
// allocates on every operation as a strand over an any_io_executor does.
using Strand = asio::strand<asio::io_context::executor_type>;

// The parts of an http(s) or ws(s) URL that a connection needs.
struct Target {
  std::string scheme;  // "http", "https", "ws" or "wss"
  std::string host;    // name or address, without IPv6 brackets
  bool host_is_ip = false;
  std::string port;         // explicit or the scheme's default
  std::string host_header;  // host[:port] as the Host header writes it
  std::string path_and_query;
  bool secure() const { return scheme == "https" || scheme == "wss"; }
};

// Parses an absolute URL; an error text when it is no URL or its scheme is not one of `schemes`.
std::expected<Target, std::string> parse_target(std::string_view url,
                                                std::initializer_list<std::string_view> schemes);

// The TLS client context that verifies the peer against the built-in roots and `settings`' extra
// roots, one per set of extra roots, built on first use and shared by every client and thread
// (a context only hands out connections once built). Fails when an extra root is no readable PEM
// certificate.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> shared_tls_context(
    const TlsSettings& settings);

// Sets SNI (for names) and the expected host name or address on a client connection.
bool set_tls_peer(SSL* ssl, const Target& target);

// A short text for a low-level error, e.g. "Connection refused" or a TLS verification reason.
std::string describe(const boost::system::error_code& ec);

template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> work, runtime::OneshotSender<T> result) {
  std::move(result).send(co_await std::move(work));
}

// Runs `work` (socket I/O) on `strand` and waits for its result as a task of the run time,
// holding an IoGuard meanwhile. The sockets are only touched on the strand, so halves used by
// two tasks never race. When `limit` passes first, `shut(true)` runs on the strand (closing the
// sockets, so the work ends at once) and the work's own result is still awaited: it reports
// the time-out itself. When the waiting task is cancelled (abort, a caller's time-out),
// `shut(false)` runs on the strand and the cancellation goes on unwinding the caller.
template <class T>
runtime::Task<T> run_io(Strand strand, asio::awaitable<T> work, std::function<void(bool timed_out)> shut,
                        std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  auto [sender, receiver] = runtime::oneshot<T>();
  asio::co_spawn(strand, deliver(std::move(work), std::move(sender)), asio::detached);
  runtime::IoGuard guard;
  std::optional<T> value;
  try {
    if (limit) {
      auto within = co_await runtime::timeout(*limit, receiver.wait());
      if (within) {
        value = std::move(*within);
      } else {
        asio::post(strand, [shut] { shut(true); });
      }
    }
    if (!value) value = co_await receiver.wait();
  } catch (...) {
    asio::post(strand, [shut] { shut(false); });
    throw;
  }
  if (!value) throw std::runtime_error("network operation failed unexpectedly");
  co_return std::move(*value);
}

// The executor that a connection's strand is made on: the run time's io_context, else the
// io_context that `fallback` runs on.
asio::io_context::executor_type io_executor(const Executor& fallback);

}  // namespace quillo::net::detail
