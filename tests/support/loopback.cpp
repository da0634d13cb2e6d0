/*
 * Listens on an address and hands each accepted connection to the given session as a coroutine.
 * Accepting and the sessions share one io context, run by one background thread, so a session that
 * blocks holds up the others.
 */
#include "support/loopback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillo::test::detail {

LoopbackServer::LoopbackServer(const std::optional<TlsIdentity>& tls, Session session, std::uint16_t port,
                               std::string_view address)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address(address), port)), session_(std::move(session)) {
  // Read back because port 0 lets the system choose.
  port_ = acceptor_.local_endpoint().port();
  if (tls) {
    tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls_->use_certificate_chain(asio::buffer(tls->certificate_pem));
    tls_->use_private_key(asio::buffer(tls->private_key_pem), asio::ssl::context::pem);
  }
  // Spawned before the thread starts, since run() would return at once with no work.
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

LoopbackServer::~LoopbackServer() {
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  io_.stop();
  // The join comes before the members that the thread uses are destroyed.
  thread_.join();
}

asio::awaitable<void> LoopbackServer::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!acceptor_.is_open()) co_return;
      // A failed accept ends the loop only if the acceptor is closed.
      continue;
    }
    // The TLS pointer is null for a plain server.
    asio::co_spawn(io_, session_(std::move(socket), tls_.get()), asio::detached);
  }
}

}  // namespace quillo::test::detail
