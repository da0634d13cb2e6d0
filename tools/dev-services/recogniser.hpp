#pragma once
// Recognises speech offline with Debian's pocketsphinx (its command-line recogniser and en-us
// model), for the development speech service: small and rough, but the user's own words.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dev_services {

// Whether the recogniser and sox (which brings the audio to its 16 kHz) are installed.
bool recogniser_installed();

// Starts a recogniser for the next session ahead of it (when none waits already), so that it has
// loaded its model before the session's audio comes; each session that ends starts the next
// one's. Returns at once.
void prepare_recogniser();

// Hears a stream of 16-bit little-endian mono samples at `sample_rate` while it arrives, as a
// streaming speech service does: sox and pocketsphinx run from the construction on, fed by a
// thread of their own, and each utterance is heard once the speaker pauses. None of the calls
// waits for the recogniser, so a connection's thread can make them.
class StreamingRecogniser {
 public:
  // Every word heard (empty for silence), or why recognition failed.
  using Outcome = std::expected<std::string, std::string>;
  // `heard` is called once, on the recogniser's thread, when it has heard all of the audio (after
  // finish() or the end of this object), before outcome() gives it.
  StreamingRecogniser(int sample_rate, std::function<void(const Outcome&)> heard);
  // Ends the audio; the recogniser finishes and is reaped on its own threads.
  ~StreamingRecogniser();
  StreamingRecogniser(const StreamingRecogniser&) = delete;
  StreamingRecogniser& operator=(const StreamingRecogniser&) = delete;

  // More audio, in the order it was received.
  void feed(std::span<const std::uint8_t> pcm);
  // The audio is complete: what is left of the last utterance is heard without waiting for a pause.
  void finish();
  // The utterances heard since the last call, in lower case, the words separated by single spaces.
  std::vector<std::string> take_utterances();
  // Once the recogniser has heard all of the audio (after finish()); nothing while it still hears.
  std::optional<Outcome> outcome() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dev_services
