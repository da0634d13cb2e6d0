/*
 * Serves the application's pages over HTTP on a loopback port and carries JSON messages between
 * each page and the program over a WebSocket, the bridge. PageServer::start() binds the port,
 * makes the token and starts one thread that runs the io_context; accept_all() spawns serve() for
 * each accepted connection, and serve() answers page requests or hands an upgrade request to
 * bridge(). Bridge messages pass through parse_bridge_message() to the BridgeHandler, whose
 * answers are posted back to the server's thread. The connection set and the counters are plain
 * data because just that thread uses them while it runs; other threads reach them through
 * asio::post. The functions before the server hold the rules for paths, policies and messages and
 * need no running server.
 */
#include "platform/headless/page_server.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <set>
#include <thread>
#include <utility>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "json/json.hpp"
#include "json/read_options.hpp"
#include "platform/paths.hpp"

namespace quillo::platform::headless {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

// Makes each awaited operation return its error code as the first element of a tuple instead of
// throwing, so a lost connection is an ordinary branch in the coroutines below.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Limit in bytes for one message read from a page; bridge() sets it on the WebSocket, where a
// longer message fails the read and so ends the connection.
constexpr std::size_t max_bridge_message = 16 * 1024 * 1024;
constexpr std::size_t max_request_header = 16 * 1024;
// Any local program can connect: connections that have not become a window's bridge are capped,
// and one that sends no complete request (or reads no answer) in time is closed, so that idle
// sockets cannot use up the program's descriptors. A browser opens a handful per page.
constexpr std::size_t max_unauthenticated_connections = 64;
constexpr auto request_timeout = std::chrono::seconds(5);
constexpr auto answer_timeout = std::chrono::seconds(30);
// How long the listener rests after it could not accept (no descriptor left, no memory).
constexpr auto accept_pause = std::chrono::milliseconds(100);

// Gives 0 to 15 for a hexadecimal digit of either case and -1 for other characters, which
// percent_decode() takes as a broken escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; none for a broken escape.
std::optional<std::string> percent_decode(std::string_view text) {
  // Decodes in a single pass, so "%252f" becomes the text "%2f" and not a slash. A '+' stays a
  // plus sign.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be there: in "a%4" the sign is at 1, and 1 + 2 reaches the size 3, so the
    // escape is broken.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%41" the digits give 4 * 16 + 1 = 65, the letter A. The two digits are then skipped
    // here and the sign itself by the loop's own step.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The cast matters where char is signed: without it the bytes of UTF-8 names from 0x80 up would be
// negative and count as control characters.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// Cuts the target at its first '?' or '#', so "/a.html?x=1" gives "/a.html". The result is still
// percent-encoded and is a view into the argument, valid just as long as that text.
std::string_view path_of(std::string_view target) {
  const std::size_t end = target.find_first_of("?#");
  return end == std::string_view::npos ? target : target.substr(0, end);
}

// The value of `key` in the target's query, percent-decoded.
std::optional<std::string> query_value(std::string_view target, std::string_view key) {
  // Takes the first pair whose name equals the key; names are compared without decoding, and a
  // pair without '=' is skipped. With "?token=ab&page=%2Fmain.html" the key "page" gives
  // "/main.html". A value with a broken escape gives none, the same as a missing key.
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(mark + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) return percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return std::nullopt;
}

// Picks the media type by extension, with case: ".HTML" gets the general binary type. As answer()
// also sends "nosniff", an extension missing here leaves the browser without a usable type for
// scripts and styles.
std::string_view content_type(const fs::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

// One bridge connection; touched only on the server's thread.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(beast::tcp_stream stream, std::string window)
      : ws(std::move(stream)), label(std::move(window)) {}

  // Queues a text and starts a writer if none runs. A WebSocket stream allows one write at a time,
  // so the flag is set before the coroutine is spawned; a second send then adds to the queue and
  // does not start a second writer. Once the connection is closed the text is dropped.
  void send(std::string text) {
    if (!open) return;
    outbox.push_back(std::move(text));
    if (writing) return;
    writing = true;
    asio::co_spawn(ws.get_executor(), write_all(shared_from_this()), asio::detached);
  }

  // Drains the queue in order, including texts added while a write is under way. It is static and
  // takes a shared pointer so that the coroutine's frame keeps the connection alive across each
  // wait.
  static asio::awaitable<void> write_all(std::shared_ptr<Connection> self) {
    while (!self->outbox.empty() && self->open) {
      // The text moves into the coroutine's frame because the buffer handed to async_write must
      // stay valid until the write completes.
      std::string text = std::move(self->outbox.front());
      self->outbox.pop_front();
      auto [ec, written] = co_await self->ws.async_write(asio::buffer(text), use_tuple);
      // A failed write ends the loop and makes later sends do nothing; texts still queued are not
      // sent.
      if (ec) self->open = false;
    }
    self->writing = false;
  }

  websocket::stream<beast::tcp_stream> ws;
  const std::string label;
  std::deque<std::string> outbox;
  bool writing = false;
  bool open = true;
};

}  // namespace

// ---- the rules -----------------------------------------------------------------------------------

std::optional<fs::path> resolve_page_path(const fs::path& root, std::string_view target) {
  // Turns a request target into an existing regular file under the root, or none. The checks run
  // in stages: the raw text, then each decoded segment, then the real location on disk, as each
  // stage can reveal what the one before could not see.
  const std::string_view raw = path_of(target);
  if (raw.empty() || raw.front() != '/') return std::nullopt;
  if (raw.find('\\') != std::string_view::npos) return std::nullopt;
  for (char c : raw) {
    if (is_control(c)) return std::nullopt;
  }
  // An encoded slash or backslash would let one segment name a path of several.
  for (std::size_t at = raw.find('%'); at != std::string_view::npos; at = raw.find('%', at + 1)) {
    const std::string_view escape = raw.substr(at, 3);
    if (escape.size() == 3 && (escape[1] == '2' || escape[1] == '5') &&
        (escape == "%2f" || escape == "%2F" || escape == "%5c" || escape == "%5C")) {
      return std::nullopt;
    }
  }
  // Decoding comes before the split into segments, so "%2e%2e" is already ".." when the segments
  // are checked.
  const auto decoded = percent_decode(raw.substr(1));
  if (!decoded) return std::nullopt;
  fs::path relative;
  std::string_view rest = *decoded;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // An empty segment is refused as well, so "/", "/a//b" and "/a/" all give none;
    // page_response() therefore maps "/" to the index page itself.
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    for (char c : segment) {
      // Control characters are looked for again because "%00" passes the check of the raw text and
      // turns into a zero byte on decoding.
      if (is_control(c) || c == '\\') return std::nullopt;
    }
    relative /= fs::path(std::string(segment));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  std::error_code ec;
  // Both paths must be canonical before they are compared, or a root that is itself reached
  // through a link would not match its own files. canonical() fails for a path that does not
  // exist, so a missing file ends here too.
  const fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path file = fs::canonical(base / relative, ec);
  if (ec) return std::nullopt;
  // A symbolic link may point anywhere: what it resolves to must still lie inside the folder.
  const auto [base_end, file_at] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  // The comparison goes by path components, not characters: with the root "/srv/pages", the file
  // "/srv/pages-old/a.html" differs at the third name, though its text begins the same. A file
  // equal to the root itself is refused by the second test.
  if (base_end != base.end() || file_at == file.end()) return std::nullopt;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

// Replaces each placeholder in the page with the nonce. The search goes on after the inserted
// text, so the nonce is not scanned again and the loop ends whatever it contains.
std::string fill_style_nonce(std::string_view body, std::string_view nonce) {
  std::string out(body);
  for (std::size_t at = out.find(style_nonce_placeholder); at != std::string::npos;
       at = out.find(style_nonce_placeholder, at + nonce.size())) {
    out.replace(at, style_nonce_placeholder.size(), nonce);
  }
  return out;
}

// Adds the nonce to the policy's style-src directive, or appends such a directive if there is
// none. With the nonce "ab", "default-src 'self'; style-src 'self'" becomes "default-src 'self';
// style-src 'self' 'nonce-ab'". Directives are trimmed and joined again with "; ", and empty ones
// disappear.
std::string policy_with_style_nonce(std::string_view policy, std::string_view nonce) {
  const std::string source = fmt::format("'nonce-{}'", nonce);
  std::string out;
  bool added = false;
  std::size_t start = 0;
  while (start <= policy.size()) {
    // Without a further ';' the directive runs to the end of the policy; start then becomes size +
    // 1, which ends the loop. An empty policy makes one pass and yields just the new directive.
    const std::size_t end = std::min(policy.find(';', start), policy.size());
    std::string directive(policy.substr(start, end - start));
    start = end + 1;
    const std::size_t first = directive.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    directive = directive.substr(first);
    while (!directive.empty() && directive.back() == ' ') directive.pop_back();
    // The space after the name keeps longer names such as "style-src-elem" from matching.
    if (directive == "style-src" || directive.starts_with("style-src ")) {
      directive += " " + source;
      added = true;
    }
    if (!out.empty()) out += "; ";
    out += directive;
  }
  if (!added) out += (out.empty() ? "style-src " : "; style-src ") + source;
  return out;
}

// Compares without stopping at the first difference, so the time taken does not tell how many
// leading characters were right. Different lengths return at once; volatile keeps the compiler
// from shortening the loop.
bool secrets_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

// Returns twice as many characters as the bytes asked for: 16 bytes give 32 digits. It throws if
// the system gives no random data, so a caller never goes on with a partly filled value.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t filled = 0;
  while (filled < bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop asks
    // for the remainder until the buffer is full.
    const ssize_t got = getrandom(raw.data() + filled, bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    filled += static_cast<std::size_t>(got);
  }
  std::string hex;
  hex.reserve(bytes * 2);
  // The unsigned type makes each byte print as a number from 00 to ff; the width of two keeps a
  // leading zero, so 10 gives "0a".
  for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
  return hex;
}

std::string_view target_path(std::string_view target) { return path_of(target); }

// Builds the answer for one page file. A missing, withheld or unreadable file returns the same
// untouched response, which answer() turns into "Not found", so the three cases look alike to the
// client.
PageResponse page_response(const fs::path& root, std::string_view policy, std::string_view target,
                           const std::vector<std::string>& withheld) {
  PageResponse response;
  // The server's own address is the main window's page, as a person typing it expects.
  const auto file =
      path_of(target) == "/" ? resolve_page_path(root, "/index.html") : resolve_page_path(root, target);
  if (!file) return response;
  // The resolved file is canonical, so a link to a withheld file is withheld too.
  std::error_code ec;
  // The withheld names are matched against the path relative to the root with forward slashes,
  // such as "sub/page.html"; entries in another form would not match.
  const std::string inside = file->lexically_relative(fs::canonical(root, ec)).generic_string();
  if (std::find(withheld.begin(), withheld.end(), inside) != withheld.end()) return response;
  auto contents = read_file(*file);
  if (!contents) return response;
  response.status = 200;
  response.body = std::move(*contents);
  response.content_type = std::string(content_type(*file));
  response.policy = std::string(policy);
  // The style element's nonce, fresh for every response of a page that asks for one.
  if (file->extension() == ".html" && response.body.find(style_nonce_placeholder) != std::string::npos) {
    // The same nonce must go into the body and the policy, since the browser applies the style
    // element only when the two agree.
    const std::string nonce = random_hex(16);
    response.body = fill_style_nonce(response.body, nonce);
    response.policy = policy_with_style_nonce(policy, nonce);
  }
  return response;
}

// Has three outcomes that take_message() tells apart: no id, when the text is refused or has no
// integer id and nobody can be answered; an id with an error, sent back to the page; or an id with
// a message. The id is therefore read before anything else is checked.
BridgeParse parse_bridge_message(std::string_view text) {
  BridgeParse parse;
  // A page may send little, but bounded: deep or wide arguments are refused before any use.
  auto parsed = json::parse_strict_ordered(text, json::message_options);
  if (!parsed || !parsed->is_object()) return parse;
  const json::OrderedJson& message = *parsed;
  const auto id_at = message.find("id");
  if (id_at == message.end() || !id_at->is_number_integer()) return parse;
  parse.id = id_at->get<std::int64_t>();
  const auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string()) {
    parse.message = std::unexpected(std::string("bridge message without a kind"));
    return parse;
  }
  BridgeMessage out;
  if (*kind == "invoke") {
    const auto command = message.find("command");
    if (command == message.end() || !command->is_string()) {
      parse.message = std::unexpected(std::string("bridge call without a command name"));
      return parse;
    }
    out.name = command->get<std::string>();
    // Missing args are allowed and leave the member at its default. The kind is not set in this
    // branch either, so take_message() relies on BridgeMessage starting as an invoke.
    if (const auto args = message.find("args"); args != message.end()) out.args = *args;
  } else if (*kind == "window") {
    const auto operation = message.find("operation");
    if (operation == message.end() || !operation->is_string()) {
      parse.message = std::unexpected(std::string("unknown window operation"));
      return parse;
    }
    out.kind = BridgeMessage::Kind::window;
    // The operation's name is not checked here; take_message() decides which ones are allowed.
    out.name = operation->get<std::string>();
  } else {
    parse.message = std::unexpected(fmt::format("unknown bridge message kind {}", kind->dump()));
    return parse;
  }
  parse.message = std::move(out);
  return parse;
}

std::string bridge_answer_text(std::int64_t id, const InvokeResult& result, const json::OrderedJson& extra) {
  // Starts from the extra fields if they form an object, then writes id, ok and the outcome over
  // fields of the same name, so extra cannot change which call is answered. A successful call 7
  // with a null result reads {"id":7,"ok":true,"result":null}.
  json::OrderedJson message = extra.is_object() ? extra : json::OrderedJson::object();
  message["id"] = id;
  message["ok"] = result.has_value();
  if (result) {
    message["result"] = *result;
  } else {
    message["error"] = result.error();
  }
  return json::dump_compact(message);
}

// ---- the server ----------------------------------------------------------------------------------

struct PageServer::Impl : std::enable_shared_from_this<PageServer::Impl> {
  Impl(PageServerConfig c, BridgeHandler h) : config(std::move(c)), handler(std::move(h)) {}

  asio::io_context io;  // first: destroyed last, after everything bound to it
  tcp::acceptor acceptor{io};
  PageServerConfig config;
  BridgeHandler handler;
  std::string token;
  std::string host;    // "127.0.0.1:<port>", the only Host answered
  std::string origin;  // "http://127.0.0.1:<port>", the only Origin the bridge takes
  std::uint16_t port = 0;
  std::set<std::shared_ptr<Connection>> connections;
  std::size_t unauthenticated = 0;  // connections not yet a window's bridge (the server's thread only)
  int spare_descriptor = -1;        // given up to accept and close one connection when none is left
  std::thread thread;
  std::atomic<bool> stopped{false};

  // The spare is a raw descriptor, or -1 when opening it failed, so it has to be closed by hand.
  ~Impl() {
    if (spare_descriptor >= 0) ::close(spare_descriptor);
  }

  // Counts a connection among the unauthenticated until it ends or becomes a bridge.
  struct Unauthenticated {
    explicit Unauthenticated(Impl* counted_by) : server(counted_by) {}
    // Moving hands the count over and leaves the source with a null server; otherwise one
    // connection would be subtracted twice.
    Unauthenticated(Unauthenticated&& other) noexcept : server(std::exchange(other.server, nullptr)) {}
    Unauthenticated& operator=(Unauthenticated&&) = delete;
    Impl* server;
    // May be called more than once: bridge() calls it when the handshake is done, and the
    // destructor's later call then finds null and does nothing.
    void release() {
      if (server != nullptr) --server->unauthenticated;
      server = nullptr;
    }
    ~Unauthenticated() { release(); }
  };

  // Accepts until the acceptor is closed or its wait is cancelled. An aborted connection is the
  // client's doing and is skipped without a pause; other errors rest for accept_pause before the
  // next try.
  asio::awaitable<void> accept_all() {
    asio::steady_timer pause(io);
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec == asio::error::connection_aborted) continue;
        // Out of descriptors the waiting connection stays queued and the accept fails again at
        // once: shed it with the spare descriptor, then rest instead of spinning.
        if (ec.value() == EMFILE || ec.value() == ENFILE) shed_one();
        pause.expires_after(accept_pause);
        co_await pause.async_wait(use_tuple);
        continue;
      }
      // At the cap the new socket is closed without an answer, so accepting goes on and the queue
      // does not fill with connections that would just wait.
      if (unauthenticated >= max_unauthenticated_connections) {
        beast::error_code ignored;
        socket.close(ignored);
        continue;
      }
      // Counted before the coroutine is spawned; from there the Unauthenticated object in
      // serve()'s frame subtracts it again on whichever path the coroutine ends.
      ++unauthenticated;
      asio::co_spawn(io, serve(std::move(socket), Unauthenticated{this}), asio::detached);
    }
  }

  // Closing the spare frees one descriptor, which is just enough to accept the waiting connection
  // and close it. The spare is then opened again for the next time; if that fails it stays -1 and
  // later calls do nothing.
  void shed_one() {
    if (spare_descriptor < 0) return;
    ::close(spare_descriptor);
    const int taken = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (taken >= 0) ::close(taken);
    spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

  // Builds a short text answer that also ends the connection. prepare_payload() comes last because
  // it derives Content-Length from the body.
  http::response<http::string_body> plain(const http::request<http::empty_body>& request, http::status status,
                                          std::string_view text) {
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    response.body() = std::string(text);
    response.keep_alive(false);
    response.prepare_payload();
    return response;
  }

  // Answers GET and HEAD for the bridge script, which is generated from the configuration, and for
  // the page files. The script carries the configured policy, a page the one page_response()
  // returned, which may include a nonce.
  http::response<http::string_body> answer(const http::request<http::empty_body>& request) {
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      auto refused = plain(request, http::status::method_not_allowed, "Method not allowed");
      refused.set(http::field::allow, "GET, HEAD");
      return refused;
    }
    const std::string_view target(request.target().data(), request.target().size());
    std::string body;
    std::string type;
    std::string policy = config.content_security_policy;
    if (path_of(target) == bridge_script_path) {
      body = bridge_script(config.version, config.site_url, config.page_test);
      type = "text/javascript; charset=utf-8";
    } else {
      auto page = page_response(config.root, config.content_security_policy, target, config.withheld);
      if (page.status != 200) return plain(request, http::status::not_found, "Not found");
      body = std::move(page.body);
      type = std::move(page.content_type);
      policy = std::move(page.policy);
    }
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, type);
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    if (!policy.empty()) response.set("Content-Security-Policy", policy);
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    response.prepare_payload();
    // HEAD must report the length GET would send but carry no body, so the length is taken before
    // the body is cleared and set again afterwards.
    if (request.method() == http::verb::head) {
      const auto length = response.body().size();
      response.body().clear();
      response.content_length(length);
    }
    return response;
  }

  // Handles one connection, request after request, until an error, a refusal, an upgrade or an
  // answer that does not keep it open. The counted guard lives in this frame and so covers the
  // whole time.
  asio::awaitable<void> serve(tcp::socket socket, Unauthenticated counted) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    while (true) {
      // A parser serves one message, so each request gets a new one, while the buffer outlives the
      // loop's turns because it may already hold the start of the next request. With empty_body, a
      // request that brings a body fails to read and ends the connection.
      http::request_parser<http::empty_body> parser;
      parser.header_limit(max_request_header);
      // The limit spans the whole read, including the wait for a next request, so a connection
      // kept open but idle is closed after request_timeout as well.
      stream.expires_after(request_timeout);
      auto [ec, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
      if (ec) co_return;
      http::request<http::empty_body> request = parser.release();
      const std::string_view host_field(request[http::field::host].data(), request[http::field::host].size());
      // A web page whose host name resolves to loopback still sends its own name as Host; this
      // check refuses it before any page or upgrade is handled.
      if (host_field != host) {
        auto refused = plain(request, http::status::forbidden, "Forbidden");
        co_await http::async_write(stream, refused, use_tuple);
        co_return;
      }
      stream.expires_after(answer_timeout);
      if (websocket::is_upgrade(request)) {
        // The stream moves into bridge() for good, so nothing may use it here afterwards. The
        // guard goes by reference, which holds because this frame waits until bridge() ends.
        co_await bridge(std::move(stream), std::move(request), counted);
        co_return;
      }
      auto response = answer(request);
      const bool keep_alive = response.keep_alive();
      auto [write_ec, written] = co_await http::async_write(stream, response, use_tuple);
      if (write_ec || !keep_alive) break;
    }
    beast::error_code ignored;
    // Closes just the sending side, so that the client sees the end of the answer.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Checks the upgrade request, completes the handshake and then reads messages until the page
  // goes away. Each refusal is an ordinary HTTP answer sent before the handshake.
  asio::awaitable<void> bridge(beast::tcp_stream stream, http::request<http::empty_body> request,
                               Unauthenticated& counted) {
    const std::string_view target(request.target().data(), request.target().size());
    if (path_of(target) != bridge_path) {
      auto refused = plain(request, http::status::not_found, "Not found");
      co_await http::async_write(stream, refused, use_tuple);
      co_return;
    }
    const std::string_view origin_field(request[http::field::origin].data(),
                                        request[http::field::origin].size());
    // The token comes in the query, and a missing or badly encoded one gives none and is refused.
    // Browsers set Origin themselves and do not let a page's script alter it, so the two checks
    // cover different callers.
    const auto given = query_value(target, "token");
    // Both checks run before any command can: a refused page never gets a socket.
    if (origin_field != origin || !given || !secrets_equal(*given, token)) {
      auto refused = plain(request, http::status::forbidden, "Forbidden");
      co_await http::async_write(stream, refused, use_tuple);
      co_return;
    }
    std::string page = query_value(target, "page").value_or("");
    // Drops one leading slash, so "/main.html" and "main.html" name the same page to
    // window_for_page(); without a page parameter it gets an empty name.
    if (page.starts_with('/')) page.erase(0, 1);
    auto connection = std::make_shared<Connection>(std::move(stream), handler.window_for_page(page));
    connection->ws.read_message_max(max_bridge_message);
    connection->ws.text(true);
    auto [ec] = co_await connection->ws.async_accept(request, use_tuple);
    if (ec) co_return;
    // A window's bridge from here on: no longer counted, and idle as long as the page likes.
    counted.release();
    // The answer_timeout set in serve() still runs on this stream and would end a quiet bridge
    // after 30 seconds.
    beast::get_lowest_layer(connection->ws).expires_never();
    connections.insert(connection);
    // Answers may arrive long after the page has gone; with a weak pointer, a pending call does
    // not keep a closed connection alive.
    std::weak_ptr<Connection> weak = connection;
    while (true) {
      beast::flat_buffer message;
      auto [read_ec, read] = co_await connection->ws.async_read(message, use_tuple);
      if (read_ec) break;
      // Binary messages are ignored, and the connection stays open.
      if (!connection->ws.got_text()) continue;
      take_message(weak, connection->label, beast::buffers_to_string(message.data()));
    }
    // Clearing the flag first stops sends and the writer's loop, which may still hold the
    // connection after it has left the set.
    connection->open = false;
    connections.erase(connection);
  }

  // A message of a page: {"id", "kind": "invoke", "command", "args"} or
  // {"id", "kind": "window", "operation"}. One without a numeric id cannot be answered and is
  // dropped.
  void take_message(const std::weak_ptr<Connection>& connection, const std::string& label,
                    const std::string& text) {
    BridgeParse parse = parse_bridge_message(text);
    if (!parse.id) return;
    std::weak_ptr<Impl> server = weak_from_this();
    // The handler may keep this and call it later from another thread, so it holds the server and
    // the connection weakly and posts the send to the server's thread. If either is gone by then,
    // the answer is dropped.
    auto respond = [server, connection, id = *parse.id](InvokeResult result) {
      auto self = server.lock();
      if (!self) return;
      asio::post(self->io, [connection, text = bridge_answer_text(id, result)]() mutable {
        if (auto target = connection.lock()) target->send(std::move(text));
      });
    };
    if (!parse.message) {
      respond(std::unexpected(parse.message.error()));
      return;
    }
    BridgeMessage& message = *parse.message;
    if (message.kind == BridgeMessage::Kind::invoke) {
      handler.invoke(label, std::move(message.name), std::move(message.args), std::move(respond));
      return;
    }
    // Just these two operations reach the handler; other names are answered with an error.
    if (message.name != "hide" && message.name != "minimize") {
      respond(std::unexpected(std::string("unknown window operation")));
      return;
    }
    handler.window_operation(label, std::move(message.name), std::move(respond));
  }
};

PageServer::PageServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Makes sure the thread is stopped and joined or detached, as destroying a joinable std::thread
// would end the program.
PageServer::~PageServer() { stop(); }

std::expected<std::unique_ptr<PageServer>, std::string> PageServer::start(PageServerConfig config,
                                                                          BridgeHandler handler) {
  auto impl = std::make_shared<Impl>(std::move(config), std::move(handler));
  beast::error_code ec;
  // Port 0 lets the system choose a free port, so the real number is known only after bind; host
  // and origin are built from it below.
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(loopback.protocol(), ec);
  if (!ec) impl->acceptor.bind(loopback, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fmt::format("cannot listen on 127.0.0.1: {}", ec.message()));
  impl->port = impl->acceptor.local_endpoint().port();
  impl->host = fmt::format("127.0.0.1:{}", impl->port);
  impl->origin = fmt::format("http://{}", impl->host);
  // Gives 64 hexadecimal digits, new for each server. Token, host and origin are set before the
  // thread starts and not changed later, so both sides may read them without a lock.
  impl->token = random_hex(32);
  impl->spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The coroutine makes no progress until io.run() starts, but it must be spawned first: run()
  // returns at once when there is no work.
  asio::co_spawn(impl->io, impl->accept_all(), asio::detached);
  // The thread holds the server's state, so that it outlives a stop made from the thread itself.
  impl->thread = std::thread([impl] { impl->io.run(); });
  return std::unique_ptr<PageServer>(new PageServer(std::move(impl)));
}

std::uint16_t PageServer::port() const { return impl_->port; }

std::string PageServer::origin() const { return impl_->origin; }

std::string PageServer::page_address(std::string_view page) const {
  // Browsers keep the part after '#' to themselves, so the token is not sent with the page's own
  // request. The page name is joined after a slash and should have none in front.
  return fmt::format("{}/{}#quillo-token={}", impl_->origin, page, impl_->token);
}

// May be called from any thread. An empty label reaches every connected window, otherwise those
// with exactly that label. The event name is encoded as JSON, but the payload is inserted as it
// stands and must already be valid JSON; an empty one becomes null.
void PageServer::send_event(std::string_view label, std::string_view event, std::string_view payload_json) {
  std::string text = fmt::format("{{\"event\":{},\"payload\":{}}}",
                                 json::dump_compact(json::OrderedJson(std::string(event))),
                                 payload_json.empty() ? std::string_view("null") : payload_json);
  // Label and text are copied into the task because the views may be gone when it runs. The plain
  // pointer holds because the task is kept in the io_context, itself a member of that object.
  asio::post(impl_->io, [impl = impl_.get(), label = std::string(label), text = std::move(text)] {
    for (const auto& connection : impl->connections) {
      if (label.empty() || connection->label == label) connection->send(text);
    }
  });
}

void PageServer::stop() {
  // The exchange lets just the first call through, so an explicit stop() followed by the
  // destructor does the work once.
  if (impl_->stopped.exchange(true)) return;
  // Makes run() return without finishing queued work, so events and answers still waiting may not
  // be sent.
  impl_->io.stop();
  // A shell released by a call of the server's own thread cannot wait for that thread.
  if (impl_->thread.get_id() == std::this_thread::get_id()) {
    // Joining itself would deadlock. The detached thread's own shared pointer keeps the state
    // alive until run() has returned, and the cleanup below is left to its destruction.
    impl_->thread.detach();
    return;
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  // The server's thread has ended: what it owned is closed from here.
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  // The sockets are closed explicitly because bridge()'s suspended coroutines still hold their
  // connections until the io_context is destroyed; clearing the set alone would leave them open.
  for (const auto& connection : impl_->connections)
    beast::get_lowest_layer(connection->ws).socket().close(ignored);
  impl_->connections.clear();
}

}  // namespace quillo::platform::headless
