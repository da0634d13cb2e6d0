// The accessibility contract on the simulated tree, built as the test application's window looks
// on the desktop: application, window, a box with the label and the two fields.
#include "platform/accessibility_contract.hpp"

#include "platform/fake/fake_accessibility.hpp"
#include "text/text.hpp"

namespace quillo::platform::contract {
namespace {

constexpr std::uint32_t target_pid = 4242;

// A character offset of `text` in UTF-16 units.
std::size_t units_at(const std::string& text, int characters) {
  std::size_t units = 0;
  int seen = 0;
  text::for_each_scalar(text, [&](char32_t c, std::size_t, std::size_t) {
    if (seen++ < characters) units += c > 0xFFFF ? 2 : 1;
  });
  return units;
}

class FakeDriver {
 public:
  Accessibility& accessibility() { return *tree_; }

  std::uint32_t open(const Target& target) {
    using fake::AxNode;
    const auto app = tree_->add({.name = "a11y_target", .control_type = 50033, .process_id = target_pid});
    const auto window =
        tree_->add({.name = target_title, .control_type = 50032, .process_id = target_pid}, app);
    const auto box = tree_->add({.control_type = 50033, .process_id = target_pid}, window);
    tree_->add({.name = target_label, .control_type = 50020, .process_id = target_pid, .text = target_label},
               box);
    AxNode field{.process_id = target_pid, .text = target.text};
    const int length = static_cast<int>(text::decode(target.text).size());
    if (target.selection) {
      field.selections = {
          {units_at(target.text, target.selection->first), units_at(target.text, target.selection->second)}};
      field.caret = units_at(target.text, target.selection->second);
    } else {
      field.caret = units_at(target.text, target.caret < 0 ? length : target.caret);
    }
    const auto field_id = tree_->add(field, box);
    // A password field publishes no text.
    const auto password = tree_->add({.process_id = target_pid, .password = true}, box);
    tree_->focus(target.focus_password ? password : field_id);
    return target_pid;
  }

 private:
  std::shared_ptr<fake::FakeAccessibility> tree_ = std::make_shared<fake::FakeAccessibility>();
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Simulated, AccessibilityContract, FakeDriver);

}  // namespace quillo::platform::contract
