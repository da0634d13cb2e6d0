/*
 * Serves WebSocket connections by running two coroutines over each one: read_all files what the
 * client sends, and play walks through the script. They share a Live on the server thread, where
 * its wake timer lets the reader rouse a script step that is waiting. The records, the script and
 * the choosers are shared with the test's thread and guarded by one mutex, with a condition
 * variable that wakes wait_for_end. A connection goes from session (TLS or plain) to run, which
 * reads the upgrade request, adds a record, picks the script and settles admission before both
 * coroutines start.
 */
#include "support/speech_double.hpp"

#include <condition_variable>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "support/loopback.hpp"

namespace quillo::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {
// Errors come back as the first tuple element instead of being thrown, so a client that goes away
// ends a loop or a script in the ordinary way.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// How often a relay step looks at its source.
constexpr std::chrono::milliseconds relay_period{10};
}  // namespace

SpeechScript& SpeechScript::send_text(std::string message) {
  steps_.push_back(Step{Step::Kind::send_text, std::move(message)});
  return *this;
}
SpeechScript& SpeechScript::send_made(std::function<std::string(const SpeechConnection&)> make) {
  Step step{Step::Kind::send_made};
  step.make = std::move(make);
  steps_.push_back(std::move(step));
  return *this;
}
SpeechScript& SpeechScript::delay(std::chrono::milliseconds wait) {
  steps_.push_back(Step{Step::Kind::delay, {}, wait});
  return *this;
}
// The count runs from the start of the connection, not from the previous step: after
// wait_for_binary(3), a second wait_for_binary(3) passes at once, and waiting for two more frames
// takes wait_for_binary(5).
SpeechScript& SpeechScript::wait_for_binary(std::size_t count) {
  steps_.push_back(Step{Step::Kind::wait_for_binary, {}, {}, count});
  return *this;
}
SpeechScript& SpeechScript::wait_for_text(std::string fragment) {
  steps_.push_back(Step{Step::Kind::wait_for_text, std::move(fragment)});
  return *this;
}
// Step is filled by position here: text carries the reason, while delay and count are passed only
// to reach code.
SpeechScript& SpeechScript::close(std::uint16_t code, std::string reason) {
  steps_.push_back(Step{Step::Kind::close, std::move(reason), {}, 0, code});
  return *this;
}

SpeechScript& SpeechScript::stop_reading() {
  steps_.push_back(Step{Step::Kind::stop_reading});
  return *this;
}

SpeechScript& SpeechScript::drop() {
  steps_.push_back(Step{Step::Kind::drop});
  return *this;
}

SpeechScript& SpeechScript::relay(std::function<Relayed(const SpeechConnection&)> next) {
  Step step{Step::Kind::relay};
  step.relay = std::move(next);
  steps_.push_back(std::move(step));
  return *this;
}

// Without a "?" find gives npos, and substr then returns the whole target.
// "/v3/ws?sample_rate=16000" gives "/v3/ws".
std::string SpeechConnection::path() const { return target.substr(0, target.find('?')); }

// The npos case needs its own branch: npos + 1 wraps to 0, which would return the whole target as
// the query.
std::string SpeechConnection::query() const {
  auto question = target.find('?');
  return question == std::string::npos ? std::string() : target.substr(question + 1);
}

std::size_t SpeechConnection::audio_bytes() const {
  std::size_t n = 0;
  for (const auto& frame : binary_frames) n += frame.size();
  return n;
}

// The mutex guards the records, the script, the choosers and the open counts. It is not recursive,
// so code that runs with it held must not call a SpeechDouble method that locks it.
struct SpeechDouble::Impl {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<SpeechConnection> connections;
  SpeechScript script;
  ScriptChooser chooser;
  ContentChooser content_chooser;
  AdmissionCheck admission;
  std::size_t open_now = 0;
  std::size_t open_max = 0;
  bool tls = false;
  std::unique_ptr<detail::LoopbackServer> server;  // last: stopped before the state above goes

  // One connection's live state on the server thread.
  struct Live {
    std::size_t index = 0;
    asio::steady_timer wake;  // cancelled whenever something arrives or the connection ends
    std::size_t binary_seen = 0;
    std::size_t texts_matched = 0;  // text messages consumed by wait_for_text
    bool ended = false;
    bool stop_reading = false;
    explicit Live(asio::any_io_executor ex) : wake(std::move(ex)) {}
  };

  // Takes an index, not a reference, because a new connection can make the vector move its
  // records. Indexes stay valid since records are only appended. `fn` runs under the lock, so it
  // must not lock again.
  template <class Fn>
  void update(std::size_t index, Fn fn) {
    {
      std::lock_guard lock(mutex);
      fn(connections[index]);
    }
    changed.notify_all();
  }

  // Runs until a read fails, which covers both a client's Close and a lost socket. Each message is
  // recorded before the wake, so a step that is roused finds it in the record.
  template <class Ws>
  asio::awaitable<void> read_all(Ws& ws, Live& live) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      // While the connection is held here `ended` stays false, so the remaining steps still play,
      // wait_for_end runs into its time limit and the connection goes on counting as open.
      if (live.stop_reading) {
        // Hold the connection without reading until the server stops.
        asio::steady_timer forever(ws.get_executor(), asio::steady_timer::time_point::max());
        co_await forever.async_wait(use_tuple);
        break;
      }
      buffer.clear();
      auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
      if (ec) {
        // Other errors, such as a dropped socket, leave client_close_code unset, which lets a test
        // tell a Close from a broken connection.
        if (ec == websocket::error::closed) {
          const auto& reason = ws.reason();
          update(live.index, [&](SpeechConnection& c) {
            c.client_close_code = static_cast<std::uint16_t>(reason.code);
            c.client_close_reason = std::string(reason.reason.data(), reason.reason.size());
          });
        }
        break;
      }
      if (ws.got_text()) {
        std::string text = boost::beast::buffers_to_string(buffer.data());
        update(live.index, [&](SpeechConnection& c) { c.text_messages.push_back(std::move(text)); });
      } else {
        // A flat_buffer keeps its data in one contiguous block, so a single pointer and size cover
        // the whole frame.
        auto data = buffer.data();
        const auto* first = static_cast<const std::uint8_t*>(data.data());
        std::vector<std::uint8_t> bytes(first, first + data.size());
        update(live.index, [&](SpeechConnection& c) { c.binary_frames.push_back(std::move(bytes)); });
        // Counted after the frame is stored: play takes binary_frames.front() as soon as it sees a
        // count of 1.
        ++live.binary_seen;
      }
      live.wake.cancel();
    }
    // Set before the cancel, so that the waiting step sees the end when it wakes and the script
    // stops.
    live.ended = true;
    live.wake.cancel();
  }

  // A match consumes that text and those before it. With "A", "B", "A" received, waiting for "B"
  // sets texts_matched to 2, and a later wait for "A" finds the third text, not the first.
  bool text_arrived(Live& live, const std::string& fragment) {
    std::lock_guard lock(mutex);
    const auto& texts = connections[live.index].text_messages;
    for (std::size_t i = live.texts_matched; i < texts.size(); ++i) {
      if (texts[i].find(fragment) != std::string::npos) {
        live.texts_matched = i + 1;
        return true;
      }
    }
    return false;
  }

  // Waits until `ready()` holds, the deadline passes or the connection ends.
  template <class Ready>
  static asio::awaitable<void> wait_until(
      Live& live, Ready ready,
      asio::steady_timer::time_point deadline = asio::steady_timer::time_point::max()) {
    // The loop checks again after each wake because any arriving message cancels the timer; a
    // delay is therefore not cut short by traffic. No wake is lost between the check and the wait,
    // as both coroutines share one thread and nothing suspends there.
    while (!live.ended && !ready() && asio::steady_timer::clock_type::now() < deadline) {
      live.wake.expires_at(deadline);
      co_await live.wake.async_wait(use_tuple);
    }
  }

  // The script is taken by value so that it lives in the coroutine's frame: the loop holds
  // references to its steps across suspensions, while set_script may replace the shared one.
  template <class Ws>
  asio::awaitable<void> play(Ws& ws, Live& live, SpeechScript script, ContentChooser by_content) {
    // Text messages also wake this wait, but only a binary frame ends it. The chooser is called
    // after the lock is released, and its script replaces the one passed in.
    if (by_content) {
      co_await wait_until(live, [&] { return live.binary_seen >= 1; });
      if (live.ended) co_return;
      std::vector<std::uint8_t> first;
      {
        std::lock_guard lock(mutex);
        first = connections[live.index].binary_frames.front();
      }
      script = by_content(live.index, first);
    }
    for (const auto& step : script.steps()) {
      if (live.ended) co_return;
      switch (step.kind) {
        case SpeechScript::Step::Kind::send_text:
        case SpeechScript::Step::Kind::send_made: {
          std::string made;
          if (step.kind == SpeechScript::Step::Kind::send_made) {
            // `make` gets a copy, so it runs without the lock and the record cannot change under
            // it.
            SpeechConnection received;
            {
              std::lock_guard lock(mutex);
              received = connections[live.index];
            }
            made = step.make(received);
          }
          ws.text(true);
          const std::string& message = step.kind == SpeechScript::Step::Kind::send_made ? made : step.text;
          auto [ec, n] = co_await ws.async_write(asio::buffer(message), use_tuple);
          if (ec) co_return;
          break;
        }
        case SpeechScript::Step::Kind::relay:
          // The lock is released before the writes, since it must not be held across a suspension.
          // Messages go out before `done` is checked, so the last look may carry both.
          for (;;) {
            SpeechScript::Relayed look;
            {
              std::lock_guard lock(mutex);
              look = step.relay(connections[live.index]);
            }
            for (const std::string& message : look.messages) {
              ws.text(true);
              auto [ec, n] = co_await ws.async_write(asio::buffer(message), use_tuple);
              if (ec) co_return;
            }
            if (look.done || live.ended) break;
            // The condition is never true, so only the deadline or the end of the connection
            // finishes this pause.
            co_await wait_until(
                live, [] { return false; }, asio::steady_timer::clock_type::now() + relay_period);
          }
          break;
        case SpeechScript::Step::Kind::delay:
          co_await wait_until(
              live, [] { return false; }, asio::steady_timer::clock_type::now() + step.delay);
          break;
        case SpeechScript::Step::Kind::wait_for_binary:
          co_await wait_until(live, [&] { return live.binary_seen >= step.count; });
          break;
        case SpeechScript::Step::Kind::wait_for_text:
          co_await wait_until(live, [&] { return text_arrived(live, step.text); });
          break;
        case SpeechScript::Step::Kind::stop_reading:
          live.stop_reading = true;
          break;
        // Works on the TCP socket beneath any TLS layer, so neither a WebSocket Close nor a TLS
        // shutdown is sent. The pending read then fails, which ends read_all as well.
        case SpeechScript::Step::Kind::drop: {
          auto& socket = boost::beast::get_lowest_layer(ws);
          boost::system::error_code ignored;
          socket.shutdown(tcp::socket::shutdown_both, ignored);
          socket.close(ignored);
          co_return;
        }
        case SpeechScript::Step::Kind::close: {
          co_await ws.async_close(
              websocket::close_reason(static_cast<websocket::close_code>(step.code), step.text), use_tuple);
          co_return;
        }
      }
    }
  }

  // The HTTP request is read here, ahead of the WebSocket handshake, so the target is known while
  // a plain 401 can still be sent. A request that is no upgrade leaves no record and uses up no
  // index.
  template <class Ws>
  asio::awaitable<void> run(Ws& ws) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(ws.next_layer(), buffer, req, use_tuple);
    if (ec || !websocket::is_upgrade(req)) co_return;

    Live live(ws.get_executor());
    std::string target(req.target());
    ScriptChooser pick;
    ContentChooser by_content;
    AdmissionCheck check;
    SpeechScript chosen;
    {
      // Taking the index and appending the record under one lock keeps them matched. The choosers
      // are copied and called later without the lock, so a setter affects only connections that
      // reach this point after it.
      std::lock_guard lock(mutex);
      live.index = connections.size();
      SpeechConnection record;
      record.target = target;
      for (const auto& field : req)
        record.headers.push_back({std::string(field.name_string()), std::string(field.value())});
      connections.push_back(std::move(record));
      pick = chooser;
      by_content = content_chooser;
      check = admission;
      chosen = script;
    }
    changed.notify_all();
    if (pick) chosen = pick(live.index, target);
    Admission verdict = check ? check(target) : Admission::accept;

    // This wait does not finish by itself, so the record stays listed with `ended` false until the
    // server is torn down.
    if (verdict == Admission::stall) {
      asio::steady_timer forever(ws.get_executor(), asio::steady_timer::time_point::max());
      co_await forever.async_wait(use_tuple);
    } else if (verdict == Admission::refuse) {
      http::response<http::string_body> res{http::status::unauthorized, req.version()};
      res.body() = "invalid speech token";
      res.prepare_payload();
      co_await http::async_write(ws.next_layer(), res, use_tuple);
    } else {
      if (verdict == Admission::close_expired) {
        chosen = SpeechScript().close(4001, "Signature has expired");
        // Otherwise play would wait for a first frame and then replace the closing script.
        by_content = nullptr;
      }
      auto [accept_ec] = co_await ws.async_accept(req, use_tuple);
      if (!accept_ec) {
        {
          std::lock_guard lock(mutex);
          // The peak keeps its value when connections end: two that overlap raise open_now to 2,
          // and after one leaves open_now is 1 while open_max stays 2.
          open_max = std::max(open_max, ++open_now);
        }
        // Waits for both coroutines, so a script that runs out does not stop the reading, and `ws`
        // and `live` outlast the references held to them.
        co_await (read_all(ws, live) && play(ws, live, std::move(chosen), std::move(by_content)));
        std::lock_guard lock(mutex);
        --open_now;
      }
    }
    // Comes after the open count is lowered and that lock is released, because update locks the
    // same mutex.
    update(live.index, [](SpeechConnection& c) { c.ended = true; });
  }

  // The stream lives in this coroutine's frame for as long as run uses it. A failed TLS handshake
  // ends the session before any record is made.
  asio::awaitable<void> session(tcp::socket socket, asio::ssl::context* tls_context) {
    if (tls_context == nullptr) {
      websocket::stream<tcp::socket> ws(std::move(socket));
      co_await run(ws);
    } else {
      websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(socket), *tls_context);
      auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
      if (!ec) co_await run(ws);
    }
  }
};

SpeechDouble::SpeechDouble() : SpeechDouble(Options{}) {}

SpeechDouble::SpeechDouble(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->tls = options.tls.has_value();
  Impl* impl = impl_.get();
  // Created last, as connections may arrive at once. The handler keeps a plain pointer, which
  // stays valid because Impl is on the heap and outlives the server.
  impl_->server = std::make_unique<detail::LoopbackServer>(
      options.tls, [impl](tcp::socket socket, asio::ssl::context* tls_context) {
        return impl->session(std::move(socket), tls_context);
      });
}

SpeechDouble::~SpeechDouble() { impl_->server.reset(); }

std::uint16_t SpeechDouble::port() const { return impl_->server->port(); }

std::string SpeechDouble::url() const {
  return std::string(impl_->tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port());
}

// A script chooser that is set still wins over this script, and connections already playing keep
// their own copy.
void SpeechDouble::set_script(SpeechScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->script = std::move(script);
}

void SpeechDouble::set_script_chooser(ScriptChooser chooser) {
  std::lock_guard lock(impl_->mutex);
  impl_->chooser = std::move(chooser);
}

void SpeechDouble::set_content_chooser(ContentChooser chooser) {
  std::lock_guard lock(impl_->mutex);
  impl_->content_chooser = std::move(chooser);
}

void SpeechDouble::set_admission_check(AdmissionCheck check) {
  std::lock_guard lock(impl_->mutex);
  impl_->admission = std::move(check);
}

std::size_t SpeechDouble::max_open() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open_max;
}

std::vector<SpeechConnection> SpeechDouble::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

// May be called before the client connects, since the condition also covers an index that does not
// exist yet. The record is copied while the lock is held.
std::optional<SpeechConnection> SpeechDouble::wait_for_end(std::size_t index,
                                                           std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  bool done = impl_->changed.wait_for(
      lock, limit, [&] { return index < impl_->connections.size() && impl_->connections[index].ended; });
  if (!done) return std::nullopt;
  return impl_->connections[index];
}

}  // namespace quillo::test
