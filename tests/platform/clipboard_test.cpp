/*
 * Runs the shared clipboard contract against two in-process clipboards, then checks on the fake
 * alone what the contract leaves out: images and a clipboard held by someone else. One driver
 * template serves both; its Make parameter builds the clipboard, and the other program's copy and
 * paste go to that same object.
 */
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/clipboard.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/headless/clipboard_stand_in.hpp"
#include "platform/input_contract.hpp"

namespace quillo::platform {
namespace {

// The same clipboard is what other programs copy to and paste from.
template <class Make>
struct InProcessClipboardDriver {
  std::shared_ptr<Clipboard> board = Make{}();
  Clipboard& clipboard() { return *board; }
  // ASSERT_TRUE needs a function returning void, and on failure leaves only this function: the
  // calling test runs on.
  void copy_elsewhere(const std::string& text) { ASSERT_TRUE(board->set_text(text).has_value()); }
  std::optional<std::string> paste_elsewhere() { return board->get_text().value(); }
};
struct MakeFake {
  std::shared_ptr<Clipboard> operator()() const { return std::make_shared<fake::FakeClipboard>(); }
};
struct MakeStandIn {
  std::shared_ptr<Clipboard> operator()() const { return headless::make_clipboard_stand_in(); }
};

using ClipboardDrivers =
    ::testing::Types<InProcessClipboardDriver<MakeFake>, InProcessClipboardDriver<MakeStandIn>>;
}  // namespace

namespace contract {
// Instantiated inside contract because the macro looks up names that the suite's registration
// declared in that namespace.
INSTANTIATE_TYPED_TEST_SUITE_P(InProcess, ClipboardContract, ClipboardDrivers);
}  // namespace contract

namespace {

TEST(FakeClipboard, HeldOpensAndImages) {
  fake::FakeClipboard clipboard;
  clipboard.copy_image();
  EXPECT_EQ(clipboard.get_text().value(), std::nullopt);
  // The count covers reads and writes alike: the next set_text and get_text use up the 2, so the
  // third call succeeds.
  clipboard.hold_for(2);
  EXPECT_EQ(clipboard.set_text("a").error().message,
            "The native clipboard is not accessible due to being held by another party.");
  EXPECT_EQ(clipboard.get_text().error().kind, ClipboardError::Kind::held);
  EXPECT_TRUE(clipboard.set_text("a").has_value());
  EXPECT_FALSE(clipboard.holds_image());
}

}  // namespace
}  // namespace quillo::platform
