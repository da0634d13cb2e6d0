// The WebSocket client: ws and wss, text and binary messages, close, split halves.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/detail.hpp"

namespace quillo::net {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

using PlainWs = websocket::stream<tcp::socket>;
using SecureWs = websocket::stream<asio::ssl::stream<tcp::socket>>;

// One connection, shared by the handles and halves. The streams are touched only on `strand`.
struct WsShared {
  explicit WsShared(detail::Strand s) : strand(std::move(s)) {}
  ~WsShared() { close_socket(); }

  detail::Strand strand;
  std::shared_ptr<asio::ssl::context> tls;
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<SecureWs> secure;
  tcp::resolver* resolver = nullptr;
  bool shut = false;  // the socket was closed by us (cancellation or a time-out)
  bool timed_out = false;
  bool close_received = false;  // the peer's Close was handed out
  bool connecting = false;      // the opening handshake is under way
  std::size_t max_message_bytes = default_max_message_bytes;

  static constexpr std::size_t default_max_message_bytes = 16 * 1024 * 1024;

  tcp::socket* socket() {
    if (plain) return &plain->next_layer();
    if (secure) return &secure->next_layer().next_layer();
    return nullptr;
  }
  void close_socket() {
    if (resolver != nullptr) resolver->cancel();
    if (tcp::socket* s = socket()) {
      boost::system::error_code ignored;
      s->shutdown(tcp::socket::shutdown_both, ignored);
      s->close(ignored);
    }
  }
};

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

WsError ws_error(WsErrorKind kind, std::string message) { return WsError{kind, std::move(message)}; }

// The handshake carries the standard headers only (Beast would add a User-Agent), and each
// message goes out as one frame.
template <class Ws>
void prepare_stream(Ws& ws, std::size_t max_message_bytes) {
  ws.auto_fragment(false);
  ws.read_message_max(max_message_bytes);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(boost::beast::http::field::user_agent); }));
}

WsError failure(const WsShared& s, WsErrorKind kind, const boost::system::error_code& ec) {
  if (s.timed_out) return ws_error(WsErrorKind::timed_out, "connection timed out");
  if (s.shut) return ws_error(WsErrorKind::closed, "connection closed");
  return ws_error(kind, detail::describe(ec));
}

asio::awaitable<std::expected<void, WsError>> open_connection(const std::shared_ptr<WsShared>& s,
                                                              const detail::Target& target);

asio::awaitable<std::expected<void, WsError>> run_connect(std::shared_ptr<WsShared> s,
                                                          detail::Target target) {
  s->connecting = true;
  auto opened = co_await open_connection(s, target);
  s->connecting = false;
  co_return opened;
}

asio::awaitable<std::expected<void, WsError>> open_connection(const std::shared_ptr<WsShared>& s,
                                                              const detail::Target& target) {
  tcp::resolver resolver(s->strand);
  s->resolver = &resolver;
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(target.host, target.port, use_tuple);
  s->resolver = nullptr;
  if (resolve_ec || s->shut) co_return std::unexpected(failure(*s, WsErrorKind::connect, resolve_ec));

  if (target.secure()) {
    s->secure = std::make_unique<SecureWs>(tcp::socket(s->strand), *s->tls);
  } else {
    s->plain = std::make_unique<PlainWs>(tcp::socket(s->strand));
  }
  if (auto [ec, endpoint] = co_await asio::async_connect(*s->socket(), endpoints, use_tuple); ec) {
    co_return std::unexpected(failure(*s, WsErrorKind::connect, ec));
  }
  boost::system::error_code ec;
  // Small frames (a control message right after an audio frame) go out at once instead of
  // waiting for the peer's delayed acknowledgement of the frame before them.
  s->socket()->set_option(tcp::no_delay(true), ec);
  if (s->secure) {
    if (!detail::set_tls_peer(s->secure->next_layer().native_handle(), target)) {
      co_return std::unexpected(ws_error(WsErrorKind::connect, "cannot set the TLS host name"));
    }
    std::tie(ec) =
        co_await s->secure->next_layer().async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (ec) co_return std::unexpected(failure(*s, WsErrorKind::connect, ec));
    prepare_stream(*s->secure, s->max_message_bytes);
    std::tie(ec) = co_await s->secure->async_handshake(target.host_header, target.path_and_query, use_tuple);
  } else {
    prepare_stream(*s->plain, s->max_message_bytes);
    std::tie(ec) = co_await s->plain->async_handshake(target.host_header, target.path_and_query, use_tuple);
  }
  if (ec) co_return std::unexpected(failure(*s, WsErrorKind::connect, ec));
  co_return std::expected<void, WsError>{};
}

template <class Ws>
asio::awaitable<std::expected<void, WsError>> write_message(std::shared_ptr<WsShared> s, Ws& ws, bool text,
                                                            std::string payload) {
  if (s->shut || s->close_received || !ws.is_open())
    co_return std::unexpected(ws_error(WsErrorKind::closed, "connection closed"));
  ws.text(text);
  auto [ec, n] = co_await ws.async_write(asio::buffer(payload), use_tuple);
  if (ec) co_return std::unexpected(failure(*s, WsErrorKind::io, ec));
  co_return std::expected<void, WsError>{};
}

template <class Ws>
asio::awaitable<std::expected<WsMessage, WsError>> read_message(std::shared_ptr<WsShared> s, Ws& ws) {
  if (s->shut || s->close_received)
    co_return std::unexpected(ws_error(WsErrorKind::closed, "connection closed"));
  boost::beast::flat_buffer buffer;
  auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
  // A read that our own Close overtook ends with operation_aborted once the closing handshake is
  // over; the close operation read the peer's Close for it, so hand that out.
  const bool close_overtook = ec == asio::error::operation_aborted && !s->shut && !ws.is_open();
  if (ec == websocket::error::closed || close_overtook) {
    s->close_received = true;
    WsMessage message;
    message.kind = WsMessage::Kind::close;
    const websocket::close_reason& reason = ws.reason();
    if (reason.code != websocket::close_code::none)
      message.close_code = static_cast<std::uint16_t>(reason.code);
    message.close_reason = std::string(reason.reason.data(), reason.reason.size());
    co_return message;
  }
  if (ec == websocket::error::message_too_big) {
    co_return std::unexpected(
        ws_error(WsErrorKind::io, "message larger than " + std::to_string(s->max_message_bytes) + " bytes"));
  }
  if (ec) co_return std::unexpected(failure(*s, WsErrorKind::io, ec));
  WsMessage message;
  if (ws.got_text()) {
    message.kind = WsMessage::Kind::text;
    message.text = boost::beast::buffers_to_string(buffer.data());
  } else {
    message.kind = WsMessage::Kind::binary;
    auto data = buffer.data();
    const auto* first = static_cast<const std::uint8_t*>(data.data());
    message.bytes.assign(first, first + data.size());
  }
  co_return message;
}

template <class Ws>
asio::awaitable<std::expected<void, WsError>> close_stream(std::shared_ptr<WsShared> s, Ws& ws,
                                                           std::uint16_t code, std::string reason) {
  if (s->shut) co_return std::unexpected(ws_error(WsErrorKind::closed, "connection closed"));
  if (!ws.is_open()) co_return std::expected<void, WsError>{};  // the peer's Close was already answered
  auto [ec] = co_await ws.async_close(
      websocket::close_reason(static_cast<websocket::close_code>(code), reason), use_tuple);
  if (ec && ec != websocket::error::closed) co_return std::unexpected(failure(*s, WsErrorKind::io, ec));
  co_return std::expected<void, WsError>{};
}

// Runs one operation on the connection's strand; cancelling it shuts the connection.
template <class T>
runtime::Task<T> on_connection(const std::shared_ptr<WsShared>& s, asio::awaitable<T> work) {
  auto shut = [s](bool) {
    s->shut = true;
    s->close_socket();
  };
  co_return co_await detail::run_io(s->strand, std::move(work), shut);
}

runtime::Task<std::expected<void, WsError>> send_on(std::shared_ptr<WsShared> s, bool text,
                                                    std::string payload) {
  if (!s) co_return std::unexpected(ws_error(WsErrorKind::closed, "connection closed"));
  if (s->plain) co_return co_await on_connection(s, write_message(s, *s->plain, text, std::move(payload)));
  co_return co_await on_connection(s, write_message(s, *s->secure, text, std::move(payload)));
}

runtime::Task<std::expected<WsMessage, WsError>> receive_on(std::shared_ptr<WsShared> s) {
  if (!s) co_return std::unexpected(ws_error(WsErrorKind::closed, "connection closed"));
  if (s->plain) co_return co_await on_connection(s, read_message(s, *s->plain));
  co_return co_await on_connection(s, read_message(s, *s->secure));
}

runtime::Task<std::expected<void, WsError>> close_on(std::shared_ptr<WsShared> s, std::uint16_t code,
                                                     std::string reason) {
  if (!s) co_return std::unexpected(ws_error(WsErrorKind::closed, "connection closed"));
  if (s->plain) co_return co_await on_connection(s, close_stream(s, *s->plain, code, std::move(reason)));
  co_return co_await on_connection(s, close_stream(s, *s->secure, code, std::move(reason)));
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

runtime::Task<std::expected<WebSocket, WsError>> WebSocket::connect(std::string url, WsSettings settings) {
  auto target = detail::parse_target(url, {"ws", "wss"});
  if (!target) co_return std::unexpected(ws_error(WsErrorKind::connect, "invalid URL: " + target.error()));
  auto executor = detail::io_executor(co_await asio::this_coro::executor);
  auto s = std::make_shared<WsShared>(asio::make_strand(executor));
  if (settings.max_message_bytes) s->max_message_bytes = *settings.max_message_bytes;
  if (target->secure()) {
    auto tls = detail::shared_tls_context(settings.tls);
    if (!tls) co_return std::unexpected(ws_error(WsErrorKind::connect, tls.error()));
    s->tls = std::move(*tls);
  }
  // A handshake that finished just as the time ran out is kept.
  auto shut = [s](bool timed_out) {
    if (!s->connecting) return;
    s->timed_out = s->timed_out || timed_out;
    s->shut = true;
    s->close_socket();
  };
  auto connected =
      co_await detail::run_io(s->strand, run_connect(s, std::move(*target)), shut, settings.connect_timeout);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return WebSocket(std::move(s));
}

runtime::Task<std::expected<void, WsError>> WebSocket::send_text(std::string text) {
  return send_on(shared_, true, std::move(text));
}
runtime::Task<std::expected<void, WsError>> WebSocket::send_binary(std::vector<std::uint8_t> bytes) {
  return send_on(shared_, false, as_text(bytes));
}
runtime::Task<std::expected<WsMessage, WsError>> WebSocket::receive() { return receive_on(shared_); }
runtime::Task<std::expected<void, WsError>> WebSocket::close(std::uint16_t code, std::string reason) {
  return close_on(shared_, code, std::move(reason));
}

std::pair<WsSender, WsReceiver> WebSocket::split() && {
  auto shared = std::move(shared_);
  return {WsSender(shared), WsReceiver(shared)};
}

runtime::Task<std::expected<void, WsError>> WsSender::send_text(std::string text) {
  return send_on(shared_, true, std::move(text));
}
runtime::Task<std::expected<void, WsError>> WsSender::send_binary(std::vector<std::uint8_t> bytes) {
  return send_on(shared_, false, as_text(bytes));
}
runtime::Task<std::expected<void, WsError>> WsSender::close(std::uint16_t code, std::string reason) {
  return close_on(shared_, code, std::move(reason));
}
runtime::Task<std::expected<WsMessage, WsError>> WsReceiver::receive() { return receive_on(shared_); }

}  // namespace quillo::net
