#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/clipboard.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/headless/clipboard_stand_in.hpp"

namespace quillo::platform {
namespace {

// What every clipboard backend must do: text round trips, and every write changes the sequence
// number so that a restore can tell whether someone copied since.
template <class Backend>
class ClipboardContract : public ::testing::Test {
 protected:
  std::shared_ptr<Clipboard> make() {
    if constexpr (std::is_same_v<Backend, fake::FakeClipboard>) {
      return std::make_shared<fake::FakeClipboard>();
    } else {
      return headless::make_clipboard_stand_in();
    }
  }
};

struct StandIn {};
using Backends = ::testing::Types<fake::FakeClipboard, StandIn>;
TYPED_TEST_SUITE(ClipboardContract, Backends);

TYPED_TEST(ClipboardContract, TextRoundTripsAndEveryWriteBumpsTheSequence) {
  const std::shared_ptr<Clipboard> clipboard = this->make();
  EXPECT_EQ(clipboard->get_text().value(), std::nullopt);
  const std::uint64_t first = clipboard->sequence_number();
  ASSERT_TRUE(clipboard->set_text("héllo\nwörld").has_value());
  EXPECT_EQ(clipboard->get_text().value(), std::optional<std::string>("héllo\nwörld"));
  const std::uint64_t second = clipboard->sequence_number();
  EXPECT_NE(second, first);
  ASSERT_TRUE(clipboard->set_text("héllo\nwörld").has_value());  // the same text again is a new write
  EXPECT_NE(clipboard->sequence_number(), second);
  EXPECT_EQ(clipboard->get_text().value(),
            std::optional<std::string>("héllo\nwörld"));  // reads change nothing
  ASSERT_TRUE(clipboard->set_text("").has_value());
  EXPECT_EQ(clipboard->get_text().value(), std::optional<std::string>(""));
  const std::uint64_t before_clear = clipboard->sequence_number();
  ASSERT_TRUE(clipboard->clear().has_value());
  EXPECT_EQ(clipboard->get_text().value(), std::nullopt);
  EXPECT_NE(clipboard->sequence_number(), before_clear);
}

TEST(FakeClipboard, HeldOpensAndImages) {
  fake::FakeClipboard clipboard;
  clipboard.copy_image();
  EXPECT_EQ(clipboard.get_text().value(), std::nullopt);
  clipboard.hold_for(2);
  EXPECT_EQ(clipboard.set_text("a").error().message,
            "The native clipboard is not accessible due to being held by another party.");
  EXPECT_EQ(clipboard.get_text().error().kind, ClipboardError::Kind::held);
  EXPECT_TRUE(clipboard.set_text("a").has_value());
  EXPECT_FALSE(clipboard.holds_image());
}

}  // namespace
}  // namespace quillo::platform
