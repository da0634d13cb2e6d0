#pragma once
// A stand-in for the streaming speech service: a WebSocket server on 127.0.0.1 that records
// what each connection sends (the request target with its query, every binary frame, every
// text message, the client's Close) and plays a script of text messages, waits, and a Close.
//
// It runs on a thread and io_context of its own (never on the program's run time) and binds
// port 0.
//
//   test::SpeechDouble speech;
//   speech.set_script(test::SpeechScript()
//                         .send_text(R"({"type":"Begin"})")
//                         .wait_for_binary(3)
//                         .send_text(R"({"type":"Turn","transcript":"hello"})")
//                         .close(1000, "done"));
//   ... connect to speech.url() + "/v3/ws?sample_rate=16000" ...
//   auto conn = speech.wait_for_end(0, 5s);   // the first connection, once it is over
//   conn->binary_frames, conn->text_messages, conn->query()
//
// The reading goes on while the script plays, so frames are recorded whatever the script does.
// When the script ends without a Close, the connection stays open until the client closes it
// (a client's Close is answered). A script can be chosen per connection (set_script_chooser).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/net.hpp"
#include "support/test_ca.hpp"

namespace quillo::test {

struct SpeechConnection;

class SpeechScript {
 public:
  // What one look of a relay step gives: the messages to send now, and whether the step is over.
  struct Relayed {
    std::vector<std::string> messages;
    bool done = false;
  };
  struct Step {
    enum class Kind {
      send_text,
      send_made,
      delay,
      wait_for_binary,
      wait_for_text,
      close,
      stop_reading,
      drop,
      relay
    };
    Kind kind;
    std::string text;  // send_text: the message; wait_for_text: the fragment; close: the reason
    std::chrono::milliseconds delay{0};
    std::size_t count = 0;  // wait_for_binary: frames received in all
    std::uint16_t code = 1000;
    std::function<std::string(const SpeechConnection&)> make;  // send_made: the message
    std::function<Relayed(const SpeechConnection&)> relay;     // relay: the next look
  };

  SpeechScript& send_text(std::string message);
  // Sends the message `make` builds from what the connection has received so far (its audio).
  SpeechScript& send_made(std::function<std::string(const SpeechConnection&)> make);
  SpeechScript& delay(std::chrono::milliseconds wait);
  // Waits until the connection has received `count` binary frames in all.
  SpeechScript& wait_for_binary(std::size_t count = 1);
  // Waits for a text message (after those already matched) that contains `fragment`.
  SpeechScript& wait_for_text(std::string fragment = {});
  // Sends a Close with `code` and `reason` and ends the script.
  SpeechScript& close(std::uint16_t code, std::string reason = {});
  // Stops reading the client's frames (after the one being read), keeping the connection open,
  // so the client's writes back up.
  SpeechScript& stop_reading();
  // Ends the connection without a Close, as a service that dies does: the socket is shut and
  // closed, and the script ends.
  SpeechScript& drop();
  // Looks at the connection with `next` every 10 ms and sends the messages it gives, until it says
  // it is done or the connection ends: for answers that come from work going on elsewhere (a
  // recogniser hearing the audio as it streams). `next` runs on the server thread with the
  // connection's record locked, so it must not block: slow work belongs on a thread of its own.
  SpeechScript& relay(std::function<Relayed(const SpeechConnection&)> next);

  const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

struct SpeechConnection {
  std::string target;    // the request target: path and query, as sent
  net::Headers headers;  // of the opening handshake
  std::vector<std::vector<std::uint8_t>> binary_frames;
  std::vector<std::string> text_messages;
  std::optional<std::uint16_t> client_close_code;  // set when the client sent a Close
  std::string client_close_reason;
  bool ended = false;

  std::string path() const;
  std::string query() const;        // without "?"
  std::size_t audio_bytes() const;  // of every binary frame
};

class SpeechDouble {
 public:
  struct Options {
    std::optional<TlsIdentity> tls;  // serve wss with this certificate
  };
  // Picks the script of connection `index` (0 for the first) from its request target.
  using ScriptChooser = std::function<SpeechScript(std::size_t index, const std::string& target)>;
  // Picks the script from the connection's first binary frame, once it has arrived.
  using ContentChooser =
      std::function<SpeechScript(std::size_t index, const std::vector<std::uint8_t>& first_frame)>;
  // Decides on the opening handshake from its request target.
  enum class Admission {
    accept,
    refuse,         // answered 401, no WebSocket
    close_expired,  // accepted, then closed with 4001 "Signature has expired"
    stall,          // never answered
  };
  using AdmissionCheck = std::function<Admission(const std::string& target)>;

  SpeechDouble();
  explicit SpeechDouble(Options options);
  ~SpeechDouble();
  SpeechDouble(const SpeechDouble&) = delete;
  SpeechDouble& operator=(const SpeechDouble&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:{port}", or "wss://localhost:{port}" when serving TLS.
  std::string url() const;

  // The script of every connection (the default script is empty: record only).
  void set_script(SpeechScript script);
  void set_script_chooser(ScriptChooser chooser);
  // Takes precedence over the other two choices.
  void set_content_chooser(ContentChooser chooser);
  void set_admission_check(AdmissionCheck check);

  // The most connections that were open at one time (accepted and not yet ended).
  std::size_t max_open() const;

  std::vector<SpeechConnection> connections() const;
  // Waits (real time) until connection `index` has ended; its record, or nullopt on time-out.
  std::optional<SpeechConnection> wait_for_end(std::size_t index, std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillo::test
