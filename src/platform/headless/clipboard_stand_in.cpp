/*
 * Keeps one optional text and a change counter in memory, both under one mutex. Setting and
 * clearing each advance the counter, even when the content stays the same, so comparing two
 * numbers tells whether anybody wrote in between.
 */
#include "platform/headless/clipboard_stand_in.hpp"

#include <mutex>

namespace quillo::platform::headless {

class ClipboardStandIn final : public Clipboard {
 public:
  std::expected<std::optional<std::string>, ClipboardError> get_text() override {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::expected<void, ClipboardError> set_text(std::string_view text) override {
    std::lock_guard lock(mutex_);
    text_ = std::string(text);
    ++sequence_;
    return {};
  }
  std::expected<void, ClipboardError> clear() override {
    std::lock_guard lock(mutex_);
    text_.reset();
    ++sequence_;
    return {};
  }
  std::uint64_t sequence_number() override {
    std::lock_guard lock(mutex_);
    return sequence_;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
  // Starts at 1, so a set and then a clear give 2 and 3.
  std::uint64_t sequence_ = 1;
};

std::shared_ptr<Clipboard> make_clipboard_stand_in() { return std::make_shared<ClipboardStandIn>(); }

}  // namespace quillo::platform::headless
