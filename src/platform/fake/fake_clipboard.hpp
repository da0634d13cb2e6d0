#pragma once
// A simulated clipboard: Unicode text or non-text content (an image), a sequence number bumped
// by every write, another program that can hold it open for a number of open attempts, and a
// record of every access in order. Thread-safe.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.hpp"

namespace quillo::platform::fake {

class FakeClipboard final : public Clipboard {
 public:
  struct Access {
    enum class Kind { read, write, clear };
    enum class Outcome { ok, held, failed };
    Kind kind;
    Outcome outcome;
    std::string text;  // written text, or the text read
    bool operator==(const Access&) const = default;
  };

  std::expected<std::optional<std::string>, ClipboardError> get_text() override;
  std::expected<void, ClipboardError> set_text(std::string_view text) override;
  std::expected<void, ClipboardError> clear() override;
  std::uint64_t sequence_number() override;

  // What another program does: copy a text or an image (each bumps the sequence number).
  void copy_text(std::string text);
  void copy_image();
  // Another program holds the clipboard open for the next `attempts` opens.
  void hold_for(int attempts);
  // Storing text fails (the clipboard opens, but the text cannot be placed).
  void fail_stores(bool fail);

  std::optional<std::string> text();
  bool holds_image();
  std::vector<Access> accesses();
  // Successful writes of the given text.
  std::size_t writes_of(std::string_view text);

 private:
  bool open_attempt();  // false while held; mutex_ held

  std::mutex mutex_;
  std::optional<std::string> text_;
  bool image_ = false;
  std::uint64_t sequence_ = 1;
  int held_for_ = 0;
  bool fail_stores_ = false;
  std::vector<Access> accesses_;
};

}  // namespace quillo::platform::fake
