/*
 * Simulates a clipboard in memory, with text, an image flag and a sequence number under one mutex.
 * The interface calls first try to open it, which fails while a hold lasts, and log each attempt
 * with its outcome. The copy functions stand for another program: they change the content and the
 * sequence number but bypass the hold and the log.
 */
#include "platform/fake/fake_clipboard.hpp"

#include <algorithm>
#include <utility>

namespace quillo::platform::fake {

using Kind = FakeClipboard::Access::Kind;
using Outcome = FakeClipboard::Access::Outcome;

// Needs the mutex held by the caller. Each refused attempt uses up one unit: after hold_for(2) two
// calls fail and the third gets through, whether they read, write or clear.
bool FakeClipboard::open_attempt() {
  if (held_for_ <= 0) return true;
  --held_for_;
  return false;
}

std::expected<std::optional<std::string>, ClipboardError> FakeClipboard::get_text() {
  std::lock_guard lock(mutex_);
  if (!open_attempt()) {
    accesses_.push_back({Kind::read, Outcome::held, {}});
    return std::unexpected(ClipboardError::held_by_other());
  }
  // The log shows an empty string both for no text and for empty text; only the returned optional
  // tells them apart.
  accesses_.push_back({Kind::read, Outcome::ok, text_.value_or("")});
  return text_;
}

std::expected<void, ClipboardError> FakeClipboard::set_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (!open_attempt()) {
    accesses_.push_back({Kind::write, Outcome::held, std::string(text)});
    return std::unexpected(ClipboardError::held_by_other());
  }
  // Emptying the clipboard is a change of its own, even when the store then fails.
  text_.reset();
  image_ = false;
  ++sequence_;
  // Checked after the emptying, so a failed store loses the old text and still moves the sequence
  // number by one, as a successful one does.
  if (fail_stores_) {
    accesses_.push_back({Kind::write, Outcome::failed, std::string(text)});
    return std::unexpected(ClipboardError::unknown("Could not place the specified text to the clipboard"));
  }
  text_ = std::string(text);
  accesses_.push_back({Kind::write, Outcome::ok, std::string(text)});
  return {};
}

std::expected<void, ClipboardError> FakeClipboard::clear() {
  std::lock_guard lock(mutex_);
  if (!open_attempt()) {
    accesses_.push_back({Kind::clear, Outcome::held, {}});
    return std::unexpected(ClipboardError::held_by_other());
  }
  text_.reset();
  image_ = false;
  ++sequence_;
  accesses_.push_back({Kind::clear, Outcome::ok, {}});
  return {};
}

std::uint64_t FakeClipboard::sequence_number() {
  std::lock_guard lock(mutex_);
  return sequence_;
}

void FakeClipboard::copy_text(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
  image_ = false;
  ++sequence_;
}

void FakeClipboard::copy_image() {
  std::lock_guard lock(mutex_);
  text_.reset();
  image_ = true;
  ++sequence_;
}

void FakeClipboard::hold_for(int attempts) {
  std::lock_guard lock(mutex_);
  held_for_ = attempts;
}

void FakeClipboard::fail_stores(bool fail) {
  std::lock_guard lock(mutex_);
  fail_stores_ = fail;
}

std::optional<std::string> FakeClipboard::text() {
  std::lock_guard lock(mutex_);
  return text_;
}

bool FakeClipboard::holds_image() {
  std::lock_guard lock(mutex_);
  return image_;
}

std::vector<FakeClipboard::Access> FakeClipboard::accesses() {
  std::lock_guard lock(mutex_);
  return accesses_;
}

std::size_t FakeClipboard::writes_of(std::string_view text) {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(accesses_.begin(), accesses_.end(), [&](const Access& a) {
    // Counts successful writes only, so retries refused by a hold do not add to the number.
    return a.kind == Kind::write && a.outcome == Outcome::ok && a.text == text;
  }));
}

}  // namespace quillo::platform::fake
