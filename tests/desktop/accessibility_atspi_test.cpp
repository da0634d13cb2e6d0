// The accessibility backend over AT-SPI against a real GTK application (a11y_target) under Xvfb
// with a window manager and the accessibility bus of the test environment: the interface's
// contract, and what context capture, command mode and a whole dictation make of it, including a
// password field and an application that stops answering.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "command_mode/command_mode.hpp"
#include "context/context.hpp"
#include "desktop/a11y_target_app.hpp"
#include "dictation/dictation.hpp"
#include "dictation/whole_dictation_rig.hpp"
#include "log/log.hpp"
#include "platform/accessibility_contract.hpp"
#include "platform/atspi/atspi_accessibility.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_keys.hpp"
#include "platform/fake/fake_processes.hpp"
#include "platform/fake/manual_clock.hpp"
#include "platform/foreground.hpp"
#include "platform/headless/accessibility_stand_in.hpp"
#include "support/eventually.hpp"

namespace quillo::platform::contract {
namespace {

using namespace std::chrono_literals;

class BusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* status = std::getenv("QUILLO_A11Y_BUS_STATUS");
    if (!status || std::string_view(status) != "running")
      GTEST_SKIP() << "no accessibility bus: "
                   << (status ? status : "the test environment did not start one");
  }
};
const auto* const bus_environment = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

std::shared_ptr<Accessibility> connect_backend() {
  auto backend = atspi::connect_accessibility();
  EXPECT_TRUE(backend.has_value()) << backend.error();
  return backend ? *backend : nullptr;
}

// The test application showing `target`.
class TargetApp : public quillo::test::A11yTargetApp {
 public:
  explicit TargetApp(const Target& target) : A11yTargetApp(QUILLO_A11Y_TARGET, arguments(target)) {
    EXPECT_TRUE(ready()) << "a11y_target did not start";
  }

 private:
  static std::vector<std::string> arguments(const Target& target) {
    std::vector<std::string> args{"--text", target.text};
    if (target.selection) {
      args.insert(args.end(), {"--select", std::to_string(target.selection->first),
                               std::to_string(target.selection->second)});
    } else if (target.caret >= 0) {
      args.insert(args.end(), {"--caret", std::to_string(target.caret)});
    }
    if (target.focus_password) args.insert(args.end(), {"--focus", "password"});
    return args;
  }
};

// Whether the backend sees the target's focus: in its process, a password field or not as asked.
bool focus_readable(Accessibility& backend, std::uint32_t pid, bool password) {
  const auto seen = [&] {
    auto automation = backend.create_automation(true);
    if (!automation) return false;
    auto focused = (*automation)->focused_element();
    return focused && *focused && (*focused)->process_id().value_or(0) == pid &&
           (*focused)->is_password().value_or(!password) == password;
  };
  return quillo::test::eventually(seen, 15s, 100ms);  // each check is a round of bus calls
}

class AtspiDriver {
 public:
  AtspiDriver() {
    if (!backend_) backend_ = headless::make_accessibility_stand_in();
  }
  Accessibility& accessibility() { return *backend_; }
  std::uint32_t open(const Target& target) {
    app_ = std::make_unique<TargetApp>(target);
    EXPECT_TRUE(focus_readable(*backend_, app_->pid(), target.focus_password));
    return app_->pid();
  }

 private:
  // A bus that does not answer fails the test, not the program.
  std::shared_ptr<Accessibility> backend_ = connect_backend();
  std::unique_ptr<TargetApp> app_;
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Atspi, AccessibilityContract, AtspiDriver);

namespace {

const std::string meeting = "Meeting with Zanzibar about the Kilimanjaro trip";

// The real backend installed for the program's own reads, the target in front.
class AtspiReads : public ::testing::Test {
 protected:
  void open(const Target& target) {
    backend_ = connect_backend();
    ASSERT_TRUE(backend_);
    app_ = std::make_unique<TargetApp>(target);
    ASSERT_TRUE(focus_readable(*backend_, app_->pid(), target.focus_password));
    set_accessibility(backend_);
  }
  void TearDown() override { set_accessibility(nullptr); }

  dictation::DictationTarget target() {
    auto captured = dictation::capture_foreground_target();
    EXPECT_TRUE(captured.has_value());
    return captured.value_or(dictation::DictationTarget{});
  }

  std::shared_ptr<Accessibility> backend_;
  std::unique_ptr<TargetApp> app_;
};

TEST_F(AtspiReads, ContextOfTheFieldHasTheCursorFactsAndTheTerms) {
  open({.caret = 21});
  const dictation::DictationTarget front = target();
  EXPECT_EQ(front.process_name, "a11y_target");
  const context::DictationContext context = context::gather_context(front);
  EXPECT_TRUE(context.cursor.context_captured);
  EXPECT_FALSE(context.cursor.cursor_field_empty);
  EXPECT_FALSE(context.cursor.cursor_at_field_start);
  EXPECT_FALSE(context.cursor.has_selection);
  EXPECT_EQ(context.cursor.text_before_cursor, "Meeting with Zanzibar");
  EXPECT_EQ(context.cursor.text_after_cursor, "about the Kilimanjaro trip");
  EXPECT_EQ(context.cursor.char_before_cursor, U'r');
  EXPECT_EQ(context.cursor.field_tail, meeting);
  for (const char* term : {"Zanzibar", "Kilimanjaro"}) {
    EXPECT_NE(std::find(context.context_terms.begin(), context.context_terms.end(), term),
              context.context_terms.end())
        << term;
  }
  // The label beside the field is a nearby text.
  EXPECT_NE(std::find(context.nearby_texts.begin(), context.nearby_texts.end(), target_label),
            context.nearby_texts.end());
}

TEST_F(AtspiReads, SelectionIsReadAndCapturedByCommandMode) {
  open({.selection = std::pair{32, 48}});
  EXPECT_EQ(context::read_selected_text(), "Kilimanjaro trip");

  // Command mode's capture, with the desktop's accessibility and simulated keys and clipboard.
  auto clipboard = std::make_shared<fake::FakeClipboard>();
  clipboard->copy_text("the user's clipboard");
  fake::ManualClock clock;
  command_mode::CommandServices services;
  services.clipboard = clipboard;
  services.keys = std::make_shared<fake::FakeKeySimulator>();
  services.clock = &clock;
  services.processes = std::make_shared<fake::FakeProcesses>();
  services.foreground_process = [] { return std::optional<std::string>("a11y_target"); };
  command_mode::set_command_services(services);
  log::Capture log;
  const auto copied = command_mode::copy_selection();
  command_mode::set_command_services({});
  ASSERT_TRUE(copied.has_value()) << copied.error();
  EXPECT_EQ(copied->text, "Kilimanjaro trip");
  EXPECT_EQ(log.count("Command mode: using Windows UIA selected-text primary path (16 chars)"), 1u);
}

TEST_F(AtspiReads, PasswordFieldIsNeverRead) {
  const std::string secret = "hunter2-secret";
  open({.focus_password = true});
  log::Capture log;
  const context::DictationContext context = context::gather_context(target());
  EXPECT_FALSE(context::read_selected_text().has_value());
  std::string everything = context.prompt.value_or("") + context.cursor.field_tail.value_or("") +
                           context.cursor.text_before_cursor.value_or("") +
                           context.cursor.text_after_cursor.value_or("");
  for (const auto& t : context.context_terms) everything += " " + t;
  for (const auto& t : context.nearby_texts) everything += " " + t;
  for (const auto& r : log.records()) everything += " " + r.message;
  EXPECT_EQ(everything.find("hunter2"), std::string::npos);
}

// An application that stops answering costs a call time-out, not a stalled dictation. The bounds
// are generous for a loaded machine (each call waits 50 ms; a read that asked the stopped
// application call after call would take many times that, one that never timed out forever).
TEST_F(AtspiReads, StoppedApplicationCostsNoMoreThanTheReadBudget) {
  open({.caret = 21});
  const dictation::DictationTarget front = target();
  app_->stop();
  const auto begin = std::chrono::steady_clock::now();
  const context::FieldSnapshot snapshot = context::read_text_guarded();
  const auto read = std::chrono::steady_clock::now() - begin;
  const context::DictationContext context = context::gather_context(front);
  const auto whole = std::chrono::steady_clock::now() - begin;
  app_->resume();
  EXPECT_FALSE(snapshot.field_text.has_value());
  EXPECT_TRUE(context.context_terms.empty());
  EXPECT_TRUE(context.cursor.context_captured);
  EXPECT_LE(read, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(read).count() << " ms";
  EXPECT_LE(whole - read, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(whole - read).count()
                              << " ms";
}

// Without a bus that answers, the program reads nothing and says so once in the log.
TEST(AtspiChoice, NoBusGivesTheStandInWithOneLogLine) {
  const char* before = std::getenv("AT_SPI_BUS_ADDRESS");
  const std::string kept = before ? before : "";
  ::setenv("AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/quillo-a11y-bus", 1);
  log::Capture log;
  const auto start = std::chrono::steady_clock::now();
  auto backend = make_system_accessibility();
  const auto took = std::chrono::steady_clock::now() - start;
  if (before) {
    ::setenv("AT_SPI_BUS_ADDRESS", kept.c_str(), 1);
  } else {
    ::unsetenv("AT_SPI_BUS_ADDRESS");
  }
  ASSERT_TRUE(backend);
  EXPECT_FALSE(backend->create_automation(true).has_value());
  EXPECT_EQ(log.count_containing("Accessibility: no AT-SPI bus ("), 1u);
  EXPECT_EQ(log.count_containing("focused fields are not read"), 1u);
  EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace quillo::platform::contract

namespace quillo::dictation::test {
namespace {

using namespace std::chrono_literals;
using platform::contract::TargetApp;

// A whole dictation into the GTK application: the real backend and the window manager's
// foreground window in place of the rig's simulated ones.
struct AtspiDictation {
  explicit AtspiDictation(const platform::contract::Target& target) : app(target) {
    backend = platform::contract::connect_backend();
    platform::set_foreground_window(nullptr);
    if (backend) platform::set_accessibility(backend);
  }
  ~AtspiDictation() { platform::set_accessibility(nullptr); }

  // Runs one dictation to its end; the speech double's first connection.
  std::optional<quillo::test::SpeechConnection> dictate() {
    rig.speech().set_script(dictation_script("Booked the flights."));
    rig.press();
    if (!WholeDictationRig::wait_until(
            [&] { return rig.state().dictation.dictation_state().is_recording(); }))
      return {};
    if (!rig.speak()) return {};
    rig.release();
    auto connection = rig.speech().wait_for_end(0, 20s);
    WholeDictationRig::wait_until([&] { return !rig.payloads("dictation-complete").empty(); });
    return connection;
  }
  json::OrderedJson completed() {
    const auto payloads = rig.payloads("dictation-complete");
    return payloads.empty() ? json::OrderedJson() : *json::parse_strict_ordered(payloads.back());
  }

  TargetApp app;
  WholeDictationRig rig{RigOptions{.quiet_log = true}};
  std::shared_ptr<platform::Accessibility> backend;
};

TEST(AtspiDictation, TermsOfTheFieldReachTheSpeechUrlAndTheCursorFactsTheReport) {
  AtspiDictation d({.caret = 21});
  ASSERT_TRUE(d.backend);
  ASSERT_TRUE(platform::contract::focus_readable(*d.backend, d.app.pid(), false));
  const auto connection = d.dictate();
  ASSERT_TRUE(connection.has_value());
  EXPECT_NE(connection->target.find("Zanzibar"), std::string::npos) << connection->target;
  EXPECT_NE(connection->target.find("Kilimanjaro"), std::string::npos) << connection->target;
  const auto report = d.completed();
  EXPECT_EQ(report.value("cursorFieldEmpty", true), false);
  EXPECT_EQ(report.value("cursorAtFieldStart", true), false);
  EXPECT_GE(report.value("contextTermCount", 0), 2);
}

TEST(AtspiDictation, PasswordFieldLeavesNothingInTheSpeechUrl) {
  AtspiDictation d({.focus_password = true});
  ASSERT_TRUE(d.backend);
  ASSERT_TRUE(platform::contract::focus_readable(*d.backend, d.app.pid(), true));
  const auto connection = d.dictate();
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(connection->target.find("hunter2"), std::string::npos) << connection->target;
}

TEST(AtspiDictation, StoppedApplicationLetsTheDictationGoOnWithoutContext) {
  AtspiDictation d({.caret = 21});
  ASSERT_TRUE(d.backend);
  ASSERT_TRUE(platform::contract::focus_readable(*d.backend, d.app.pid(), false));
  d.app.stop();
  const auto connection = d.dictate();
  d.app.resume();
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(connection->target.find("Zanzibar"), std::string::npos);
  EXPECT_EQ(d.completed().value("contextTermCount", -1), 0);
  EXPECT_EQ(d.rig.state().dictation.last_result(), "Booked the flights.");
}

}  // namespace
}  // namespace quillo::dictation::test
