/*
 * An HTTP/1.1 server for tests that records what it receives and answers as told. A connection
 * runs through session, which does the TLS handshake if there is one, and then the loop in serve:
 * read a request, let take record it and choose the answer, wait for the answer's gate and delay,
 * then send, stall or close. take looks in a fixed order: queued faults, handlers, scripts, CORS
 * preflight, echo, and last the default answer. The public methods change the same tables while
 * connections run, so both sides lock Impl's mutex.
 */
#include "support/web_double.hpp"

#include <deque>
#include <map>
#include <mutex>

#include <fmt/core.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "support/loopback.hpp"

namespace quillo::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so a client hanging up is an ordinary co_return.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

Answer Answer::json(std::uint16_t status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers.push_back({"Content-Type", "application/json"});
  return a;
}

Answer Answer::text(std::uint16_t status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers.push_back({"Content-Type", "text/plain"});
  return a;
}

Answer Answer::redirect(std::uint16_t status, std::string location) {
  Answer a;
  a.status = status;
  a.headers.push_back({"Location", std::move(location)});
  return a;
}

// The request is still read and recorded; then the connection stays open with nothing sent.
Answer Answer::never() {
  Answer a;
  a.stall = Stall::before_head;
  return a;
}

// head_then_stall(10) announces a Content-Length of 10 and sends no body, which leaves the client
// waiting in the middle of the answer.
Answer Answer::head_then_stall(std::size_t announced_length) {
  Answer a;
  a.stall = Stall::after_head;
  a.body = std::string(announced_length, 'x');  // only its length is sent
  return a;
}

// The request is read and recorded before the connection ends.
Answer Answer::close_without_answer() {
  Answer a;
  a.stall = Stall::close;
  return a;
}

namespace {

// The listed characters separate words in JSON, queries and headers. Others, such as '.', '-' and
// '/', belong to the word, so a dotted token or a path counts as one.
bool word_char(char c) { return std::string_view(" \"'{}[],:&=?\\").find(c) == std::string_view::npos; }

// `text` with every word of 16 characters or more echoed in `form`; exact and upper_cased apply
// to the whole text.
std::string echoed(std::string_view text, Echo form) {
  if (form == Echo::exact) return std::string(text);
  std::string out;
  if (form == Echo::upper_cased) {
    for (char c : text) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    return out;
  }
  // Copies separators as they are and changes just the words between them. When the text ends in a
  // word, `end` equals the size, no separator is added and `at` moves past the end, which stops
  // the loop.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = at;
    while (end < text.size() && word_char(text[end])) ++end;
    const std::string_view word = text.substr(at, end - at);
    if (word.size() < 16) {
      out += word;
    } else if (form == Echo::prefix) {
      out += word.substr(0, 12);
    } else if (form == Echo::part) {
      // The middle 12 characters: a word of 20 starts at (20 - 12) / 2 = 4, so
      // "/tickets/device-link" gives "kets/device-". The length test above keeps the subtraction
      // from wrapping.
      out += word.substr((word.size() - 12) / 2, 12);
    } else {
      // Keeps the word whole but buried in a longer one, with no separator around it.
      out += "Was" + std::string(word) + "Here";
    }
    if (end < text.size()) out.push_back(text[end]);
    at = end + 1;
  }
  return out;
}

// The request as an echoing service quotes it.
std::string quote_of(const RecordedRequest& request, Echo form) {
  // Gives, for example, "GET /me auth=Bearer abc". The spaces and '=' are separators in word_char,
  // so echoed sees the token apart from its label.
  std::string seen = request.method + " " + request.path;
  if (auto auth = request.header("Authorization")) seen += " auth=" + *auth;
  if (!request.query.empty()) seen += " query=" + request.query;
  if (!request.body.empty()) seen += " body=" + request.body;
  return echoed(seen, form);
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// Encodes byte by byte, with a space as %20 and '/' as %2F. The result holds no '?', so take does
// not cut the redirected path short at a query.
std::string percent_encoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

// The quote appears under both members, so a client that shows either one shows it. json_string
// has already added the quotation marks, and the doubled braces are fmt's escape for single ones.
Answer Answer::echo(const RecordedRequest& request, Echo form, std::uint16_t status) {
  const std::string quote = json_string(quote_of(request, form));
  return json(status, fmt::format(R"({{"error":{},"message":{}}})", quote, quote));
}

Answer& Answer::with_header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

Answer& Answer::after(std::chrono::milliseconds wait) {
  delay = wait;
  return *this;
}

// The gate is shared with the caller, who can release it while serve is waiting on it.
Answer& Answer::until(std::shared_ptr<Gate> g) {
  gate = std::move(g);
  return *this;
}

struct WebDouble::Impl {
  // `next` is the index of the answer to give next; it stops at the number of answers.
  struct Script {
    std::vector<Answer> answers;
    std::size_t next = 0;
  };

  // Guards the tables, the fallback, the echo setting and the recorded requests. `silences` is
  // atomic and needs no lock; `tls` and `address` are set before the server is created.
  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Script> scripts;
  std::map<std::pair<std::string, std::string>, Handler> handlers;
  std::map<std::pair<std::string, std::string>, std::deque<Answer>> faults;
  Answer fallback = Answer::text(404, "");
  std::optional<std::pair<Echo, std::uint16_t>> echo;
  std::vector<RecordedRequest> requests;
  std::atomic<std::size_t> silences{0};
  bool tls = false;
  std::string address;
  std::unique_ptr<detail::LoopbackServer> server;  // last: stopped before the state above goes

  // Records the request and picks its answer.
  Answer take(const http::request<http::string_body>& req) {
    RecordedRequest record;
    record.method = std::string(req.method_string());
    // A view into `req`, so the parts are copied into the record. "/styles?x=1" gives the path
    // "/styles" and the query "x=1"; the tables are searched by path without the query.
    std::string_view target = req.target();
    auto question = target.find('?');
    record.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) record.query = std::string(target.substr(question + 1));
    for (const auto& field : req)
      record.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    record.body = req.body();

    Handler handler;
    {
      std::lock_guard lock(mutex);
      // Recorded before an answer is chosen, so requests met by a fault show up too.
      requests.push_back(record);
      if (auto queued = faults.find({record.method, record.path});
          queued != faults.end() && !queued->second.empty()) {
        Answer answer = std::move(queued->second.front());
        queued->second.pop_front();
        return answer;
      }
      // The handler is copied under the lock and called after it is released. It can therefore use
      // the WebDouble's own methods, which lock the same mutex, without deadlock.
      if (auto h = handlers.find({record.method, record.path}); h != handlers.end()) handler = h->second;
    }
    if (handler) return handler(record);
    std::lock_guard lock(mutex);
    auto it = scripts.find({record.method, record.path});
    if (it != scripts.end() && !it->second.answers.empty()) {
      Script& s = it->second;
      // The last answer repeats: with A and B scripted, the calls get A, B, B and so on. The
      // answer is returned as a copy, so it stays in the script.
      const Answer& answer = s.answers[std::min(s.next, s.answers.size() - 1)];
      if (s.next < s.answers.size()) ++s.next;
      return answer;
    }
    auto origin = record.header("Origin");
    // Reached when no fault, handler or script has taken the OPTIONS request, so a test can still
    // script its own preflight. serve adds the Access-Control-Allow-Origin header.
    if (record.method == "OPTIONS" && origin && record.header("Access-Control-Request-Method")) {
      Answer preflight;
      preflight.status = 204;
      preflight.headers = {
          {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
          {"Access-Control-Allow-Headers", record.header("Access-Control-Request-Headers").value_or("*")},
          {"Access-Control-Max-Age", "600"}};
      return preflight;
    }
    if (echo) {
      if (record.path.starts_with("/echo/")) {
        // The quote in the path is the first hop's; this one quotes the rest first.
        RecordedRequest quoted = record;
        quoted.path = "/echo";
        return Answer::echo(quoted, echo->first, echo->second);
      }
      // 307 makes the client repeat the method and body at the new address. With the exact form, a
      // bare GET of "/me" is sent to "/echo/GET%20%2Fme", and the request for that path gets the
      // quote as its error body.
      return Answer::redirect(307, "/echo/" + percent_encoded(quote_of(record, echo->first)));
    }
    return fallback;
  }

  // `stream` carries the HTTP bytes and `socket` is the connection under it; without TLS both are
  // the same object. The socket supplies the executor for the timers and is what hold reads from.
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, tcp::socket& socket) {
    // Lives outside the loop because a read may take in bytes of the next request, which the next
    // round must find. The parser, by contrast, is good for one message and is made anew.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Raises Beast's default limit to 64 MiB. A larger body ends the read with an error, and the
      // connection closes without an answer or a record.
      parser.body_limit(64 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
      if (ec) co_return;
      auto req = parser.release();
      Answer answer = take(req);

      // Checks the gate every 2 ms and suspends in between, so the thread is not blocked. The
      // answer was chosen before the wait; scripts changed meanwhile affect later requests.
      while (answer.gate && !answer.gate->released()) {
        asio::steady_timer timer(socket.get_executor(), std::chrono::milliseconds(2));
        auto [tec] = co_await timer.async_wait(use_tuple);
        if (tec) co_return;
      }
      // The delay starts once the gate is open, so the two add up. Both come before the stall
      // check, so a close or a silence can be held back as well.
      if (answer.delay.count() > 0) {
        asio::steady_timer timer(socket.get_executor(), answer.delay);
        co_await timer.async_wait(use_tuple);
      }
      if (answer.stall == Answer::Stall::close) co_return;
      if (answer.stall == Answer::Stall::before_head) {
        // Counted before the wait, so a test can watch silences() to learn that a request has
        // arrived and is being left hanging.
        ++silences;
        co_await hold(socket);
        co_return;
      }

      http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
      // insert keeps repeated names as separate fields, where set would replace the earlier one.
      for (const auto& h : answer.headers) res.insert(h.name, h.value);
      // Allows the caller's origin unless the answer brings its own header, so a test can still
      // script a different one.
      if (auto origin = req.find(http::field::origin); origin != req.end()) {
        if (res.find(http::field::access_control_allow_origin) == res.end()) {
          res.set(http::field::access_control_allow_origin, origin->value());
        }
      }
      // Sends the head alone: the body serves for its size, and the empty_body serializer has
      // nothing further to write.
      if (answer.stall == Answer::Stall::after_head) {
        http::response<http::empty_body> head{res.result(), 11};
        for (const auto& field : res) head.insert(field.name_string(), field.value());
        head.content_length(answer.body.size());
        http::response_serializer<http::empty_body> serializer(head);
        auto [wec, wn] = co_await http::async_write_header(stream, serializer, use_tuple);
        if (!wec) {
          ++silences;
          co_await hold(socket);
        }
        co_return;
      }
      res.keep_alive(req.keep_alive());
      // 1xx, 204 and 304 answers carry neither a body nor a Content-Length.
      if (answer.status >= 200 && answer.status != 204 && answer.status != 304) {
        res.body() = answer.body;
        res.prepare_payload();
      }
      auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
      // Goes round again on the same connection if the client asked to keep it alive.
      if (wec || !req.keep_alive()) co_return;
    }
  }

  // Keeps a connection open without a word until the client goes away or the server stops.
  static asio::awaitable<void> hold(tcp::socket& socket) {
    // Reading is what makes a closed connection noticeable; the bytes themselves are dropped.
    // Under TLS these are raw, undecrypted bytes, which is enough to see the end.
    char byte;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), use_tuple);
      if (ec) co_return;
    }
  }

  asio::awaitable<void> session(tcp::socket socket, asio::ssl::context* tls_context) {
    if (tls_context == nullptr) {
      co_await serve(socket, socket);
    } else {
      // The TLS stream only refers to `socket`, which therefore has to outlive it. If the
      // handshake fails, no request is read and nothing is recorded.
      asio::ssl::stream<tcp::socket&> stream(socket, *tls_context);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
      if (!ec) co_await serve(stream, socket);
    }
    boost::system::error_code ignored;
    // The client may have gone already, so an error here means nothing.
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
};

WebDouble::WebDouble() : WebDouble(Options{}) {}

WebDouble::WebDouble(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->tls = options.tls.has_value();
  impl_->address = options.address;
  // The callback keeps a pointer to the Impl, which owns the server. The server comes last, after
  // the settings it and its sessions read.
  Impl* impl = impl_.get();
  impl_->server = std::make_unique<detail::LoopbackServer>(
      options.tls,
      [impl](tcp::socket socket, asio::ssl::context* tls_context) {
        return impl->session(std::move(socket), tls_context);
      },
      options.port, options.address);
}

WebDouble::~WebDouble() { impl_->server.reset(); }

std::uint16_t WebDouble::port() const { return impl_->server->port(); }

// Under TLS the URL names localhost instead of the address, so the certificate must cover that
// name for a client that checks it.
std::string WebDouble::base_url() const { return base_url(impl_->tls ? "localhost" : impl_->address); }

std::string WebDouble::base_url(std::string_view host) const {
  return std::string(impl_->tls ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port());
}

// Replaces an earlier script for the same method and path and starts at its first answer.
void WebDouble::script(std::string method, std::string path, std::vector<Answer> answers) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[{std::move(method), std::move(path)}] = Impl::Script{std::move(answers), 0};
}

void WebDouble::script(std::string method, std::string path, Answer answer) {
  script(std::move(method), std::move(path), std::vector<Answer>{std::move(answer)});
}

// Faults queue up and are used once each, in order, ahead of a handler or script for the same
// request.
void WebDouble::fault(std::string method, std::string path, Answer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults[{std::move(method), std::move(path)}].push_back(std::move(answer));
}

// Replaces an earlier handler; a request already being handled goes on with its own copy.
void WebDouble::handle(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

void WebDouble::set_default(Answer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(answer);
}

// Once set, echo takes the requests that would otherwise get the default answer.
void WebDouble::echo(Echo form, std::uint16_t status) {
  std::lock_guard lock(impl_->mutex);
  impl_->echo = std::pair(form, status);
}

std::vector<RecordedRequest> WebDouble::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// Compares the path without its query, so "/styles" also finds a request for "/styles?x=1".
std::vector<RecordedRequest> WebDouble::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

// Forgets the records alone; script positions, queued faults and the count of silences stay as
// they are.
void WebDouble::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

std::size_t WebDouble::silences() const { return impl_->silences.load(); }

}  // namespace quillo::test
