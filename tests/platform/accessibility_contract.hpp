#pragma once
// The contract of the accessibility tree: one typed suite, instantiated for each backend with a
// driver that shows the test application's window ("A11y target": a label "Trip notes for the
// team", a text field and a password field) with the focus where the test asks.
//   struct Driver {
//     platform::Accessibility& accessibility();
//     // Shows the window and returns its process id once its focus can be read.
//     std::uint32_t open(const contract::Target& target);
//   };
// Offsets of the target are in characters; what the interface gives counts UTF-16 units.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/accessibility.hpp"

namespace quillo::platform::contract {

struct Target {
  std::string text = "Meeting with Zanzibar about the Kilimanjaro trip";
  int caret = -1;  // -1: at the end
  std::optional<std::pair<int, int>> selection;
  bool focus_password = false;
};

inline const std::string target_label = "Trip notes for the team";
inline const std::string target_title = "A11y target";

template <class Driver>
class AccessibilityContract : public ::testing::Test {
 protected:
  std::unique_ptr<Driver> driver_ = std::make_unique<Driver>();

  std::unique_ptr<Automation> automation() {
    auto made = driver_->accessibility().create_automation(true);
    EXPECT_TRUE(made.has_value()) << made.error();
    return made ? std::move(*made) : nullptr;
  }
  ElementPtr focused(Automation& automation) {
    auto element = automation.focused_element();
    EXPECT_TRUE(element.has_value()) << element.error();
    return element ? *element : nullptr;
  }
  static std::unique_ptr<TextPattern> text_of(Element& element) {
    auto pattern = element.text_pattern();
    return pattern ? std::move(*pattern) : nullptr;
  }
  // The text from the start of the document to the caret, as the caret offset is read.
  static std::string text_before_caret(TextPattern& pattern) {
    auto caret = pattern.caret_range();
    auto document = pattern.document_range();
    if (!caret || !document) return "<no caret or document>";
    auto prefix = (*document)->clone();
    if (!prefix) return "<no clone>";
    if (!(*prefix)->move_endpoint_by_range(RangeEndpoint::end, *caret->range, RangeEndpoint::start))
      return "<no move>";
    return (*prefix)->get_text(10000).value_or("<no text>");
  }
};

TYPED_TEST_SUITE_P(AccessibilityContract);

TYPED_TEST_P(AccessibilityContract, FocusedFieldGivesItsTextCaretProcessAndIdentity) {
  const std::uint32_t pid = this->driver_->open({.caret = 21});
  auto automation = this->automation();
  ASSERT_TRUE(automation);
  ElementPtr field = this->focused(*automation);
  ASSERT_TRUE(field);
  EXPECT_EQ(field->process_id().value_or(0), pid);
  EXPECT_FALSE(field->is_password().value_or(true));
  EXPECT_FALSE(field->is_offscreen().value_or(true));
  EXPECT_EQ(field->control_type().value_or(0), 50004);  // edit
  EXPECT_TRUE(field->name().has_value());

  auto text = this->text_of(*field);
  ASSERT_TRUE(text);
  auto document = text->document_range();
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ((*document)->get_text(2000).value_or(""), "Meeting with Zanzibar about the Kilimanjaro trip");
  EXPECT_EQ((*document)->get_text(7).value_or(""), "Meeting");
  EXPECT_EQ(this->text_before_caret(*text), "Meeting with Zanzibar");
  auto caret = text->caret_range();
  ASSERT_TRUE(caret.has_value());
  EXPECT_TRUE(caret->is_active);
  auto selection = text->selection();
  ASSERT_TRUE(selection.has_value());
  EXPECT_TRUE(selection->empty());

  // The same element in a second automation object has the same runtime id.
  auto again = this->automation();
  ElementPtr same = this->focused(*again);
  ASSERT_TRUE(same);
  ASSERT_TRUE(field->runtime_id().has_value());
  EXPECT_EQ(*field->runtime_id(), same->runtime_id().value_or(RuntimeId{}));
}

TYPED_TEST_P(AccessibilityContract, SelectionRangesGiveTheSelectedText) {
  this->driver_->open({.selection = std::pair{32, 48}});
  auto automation = this->automation();
  ElementPtr field = this->focused(*automation);
  ASSERT_TRUE(field);
  auto text = this->text_of(*field);
  ASSERT_TRUE(text);
  auto selection = text->selection();
  ASSERT_TRUE(selection.has_value());
  ASSERT_EQ(selection->size(), 1u);
  EXPECT_EQ(selection->front()->get_text(500).value_or(""), "Kilimanjaro trip");
  EXPECT_EQ(selection->front()->get_text(4).value_or(""), "Kili");
}

// Limits and the caret's prefix count UTF-16 units: an emoji above U+FFFF takes two.
TYPED_TEST_P(AccessibilityContract, LimitsCountUtf16UnitsAndNeverSplitACharacter) {
  this->driver_->open({.text = "Hi \U0001F642 there", .caret = 4});
  auto automation = this->automation();
  ElementPtr field = this->focused(*automation);
  ASSERT_TRUE(field);
  auto text = this->text_of(*field);
  ASSERT_TRUE(text);
  auto document = text->document_range();
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ((*document)->get_text(4).value_or("?"), "Hi ");
  EXPECT_EQ((*document)->get_text(5).value_or("?"), "Hi \U0001F642");
  EXPECT_EQ((*document)->get_text(0).value_or("?"), "");
  EXPECT_EQ(this->text_before_caret(*text), "Hi \U0001F642");
}

TYPED_TEST_P(AccessibilityContract, PasswordFieldSaysSoAndGivesNoText) {
  this->driver_->open({.focus_password = true});
  auto automation = this->automation();
  ElementPtr password = this->focused(*automation);
  ASSERT_TRUE(password);
  EXPECT_TRUE(password->is_password().value_or(false));
  auto text = password->text_pattern();
  EXPECT_TRUE(!text || !*text);
  auto value = password->value_pattern();
  EXPECT_TRUE(!value || !*value);
}

TYPED_TEST_P(AccessibilityContract, WalkerClimbsToTheWindowAndFindsTheFieldsNeighbours) {
  this->driver_->open({});
  auto automation = this->automation();
  ElementPtr field = this->focused(*automation);
  ASSERT_TRUE(field);
  auto walker = automation->raw_view_walker();
  ASSERT_TRUE(walker.has_value());
  TreeWalker& w = **walker;

  // The parent's children, in order, hold the label, the field itself and the password field.
  ElementPtr parent = w.parent(*field).value_or(nullptr);
  ASSERT_TRUE(parent);
  std::vector<std::string> names;
  bool field_among = false;
  std::size_t passwords = 0;
  for (ElementPtr child = w.first_child(*parent).value_or(nullptr); child && names.size() < 20;
       child = w.next_sibling(*child).value_or(nullptr)) {
    names.push_back(child->name().value_or(""));
    field_among = field_among ||
                  child->runtime_id().value_or(RuntimeId{1}) == field->runtime_id().value_or(RuntimeId{2});
    passwords += child->is_password().value_or(false) ? 1 : 0;
  }
  EXPECT_NE(std::find(names.begin(), names.end(), target_label), names.end());
  EXPECT_TRUE(field_among);
  EXPECT_EQ(passwords, 1u);
  ASSERT_EQ(names.size(), 3u);

  // Up from the field: the window with its title, and the tree ends a little above it.
  bool window_seen = false;
  std::size_t levels = 0;
  for (ElementPtr at = parent; at && levels < 12; at = w.parent(*at).value_or(nullptr), ++levels) {
    if (at->control_type().value_or(0) == 50032 && at->name().value_or("") == target_title)
      window_seen = true;
  }
  EXPECT_TRUE(window_seen);
  EXPECT_LT(levels, 12u);
}

REGISTER_TYPED_TEST_SUITE_P(AccessibilityContract, FocusedFieldGivesItsTextCaretProcessAndIdentity,
                            SelectionRangesGiveTheSelectedText, LimitsCountUtf16UnitsAndNeverSplitACharacter,
                            PasswordFieldSaysSoAndGivesNoText,
                            WalkerClimbsToTheWindowAndFindsTheFieldsNeighbours);

}  // namespace quillo::platform::contract
