#pragma once
// Internal to tests/support: a TCP server on 127.0.0.1 (port 0), or another loopback address, with
// an io_context and thread
// of its own, optionally speaking TLS. Pulls in Asio, so only the doubles' .cpp files include it.
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "support/test_ca.hpp"

namespace quillo::test::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class LoopbackServer {
 public:
  // Called once per accepted connection, as a coroutine on the server's thread, with the
  // server's TLS context (nullptr when serving plain TCP).
  using Session = std::function<asio::awaitable<void>(tcp::socket, asio::ssl::context*)>;

  // `port` 0: one the system picks. Throws when the port cannot be bound.
  LoopbackServer(const std::optional<TlsIdentity>& tls, Session session, std::uint16_t port = 0,
                 std::string_view address = "127.0.0.1");
  // Stops the thread; sessions still running are destroyed with the io_context.
  ~LoopbackServer();

  std::uint16_t port() const { return port_; }
  asio::io_context& io() { return io_; }

 private:
  asio::awaitable<void> accept_loop();

  std::unique_ptr<asio::ssl::context> tls_;  // outlives the sessions, destroyed with io_
  asio::io_context io_;
  tcp::acceptor acceptor_;
  Session session_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace quillo::test::detail
