#pragma once
// The contract of the application shell: what every shell does the same way, whether it shows
// real windows or none. One typed suite, instantiated for each shell with a driver that builds it:
//   struct Driver {
//     // The shell of this kind for the configuration and context, off the system desktop.
//     std::expected<std::shared_ptr<platform::Shell>, std::string> build(
//         platform::ShellConfig config, platform::ShellContext context);
//     // Called once for every shell the test built, at its end: closes what is left open.
//     void finish(const std::shared_ptr<platform::Shell>& shell);
//   };
// The event loop is the calling thread's: a test that runs it runs it on its own thread. A shell
// may outlive the test body (the desktop shell's GTK side lives until the program ends): what its
// handlers and posted work keep must not be the body's locals.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/shell.hpp"

namespace quillo::platform::contract {

template <class Driver>
class ShellContract : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& shell : built_) driver_->finish(shell);
    built_.clear();
    driver_.reset();
  }

  // A shell whose context declares the main window.
  std::shared_ptr<Shell> build(ShellBuilder builder = {}) {
    ShellContext context;
    context.product_name = "Quillo Voice";
    context.windows.push_back(window_config("main", "index.html"));
    auto shell = driver_->build(builder.take(), std::move(context));
    EXPECT_TRUE(shell.has_value()) << shell.error();
    if (!shell) return nullptr;
    built_.push_back(*shell);
    return *shell;
  }

  static WindowConfig window_config(std::string label, std::string page) {
    WindowConfig config;
    config.label = std::move(label);
    config.title = config.label;
    config.page = std::move(page);
    config.size = {320, 240};
    return config;
  }

  std::unique_ptr<Driver> driver_ = std::make_unique<Driver>();
  std::vector<std::shared_ptr<Shell>> built_;
};

TYPED_TEST_SUITE_P(ShellContract);

TYPED_TEST_P(ShellContract, DeclaredWindowsAreFoundByTheirExactLabelAndNewOnesJoinThem) {
  auto shell = this->build();
  ASSERT_NE(shell, nullptr);
  ASSERT_NE(shell->window("main"), nullptr);
  EXPECT_EQ(shell->window("main")->label(), "main");
  EXPECT_EQ(shell->window("Main"), nullptr);
  auto second = shell->create_window(this->window_config("second", "index.html"));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ((*second)->label(), "second");
  EXPECT_EQ(shell->window_labels(), (std::vector<std::string>{"main", "second"}));
  // A label names one window only.
  EXPECT_FALSE(shell->create_window(this->window_config("main", "other.html")).has_value());
  EXPECT_EQ(shell->window_labels().size(), 2u);
}

TYPED_TEST_P(ShellContract, AWindowAnswersWhatItsCallsLeft) {
  auto shell = this->build();
  ASSERT_NE(shell, nullptr);
  auto window = shell->window("main");
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(window->set_position({40, 30}).has_value());
  ASSERT_TRUE(window->set_size({300, 200}).has_value());
  EXPECT_EQ(window->position(), (LogicalPosition{40, 30}));
  EXPECT_EQ(window->size(), (LogicalSize{300, 200}));
  ASSERT_TRUE(window->hide().has_value());
  EXPECT_EQ(window->is_visible(), false);
  ASSERT_TRUE(window->show().has_value());
  EXPECT_EQ(window->is_visible(), true);
  const auto scale = window->scale_factor();
  ASSERT_TRUE(scale.has_value()) << scale.error();
  EXPECT_GE(*scale, 1.0);
}

TYPED_TEST_P(ShellContract, EventsGoToEveryWindowOrToOneThatExists) {
  auto shell = this->build();
  ASSERT_NE(shell, nullptr);
  EXPECT_TRUE(shell->emit("navigate", "\"settings\"").has_value());
  EXPECT_TRUE(shell->emit_to("main", "navigate", "null").has_value());
  EXPECT_TRUE(shell->window("main")->emit("navigate", "null").has_value());
  EXPECT_FALSE(shell->emit_to("nowhere", "navigate", "null").has_value());
}

TYPED_TEST_P(ShellContract, AClosedWindowIsGoneAndTheHandlerHearsItDestroyed) {
  // The handler outlives the test body where the shell does: it keeps what it heard itself.
  auto heard = std::make_shared<std::vector<std::pair<WindowEventKind, std::string>>>();
  ShellBuilder builder;
  builder.on_window_event([heard](const AppHandle&, Window&, WindowEvent& event) {
    heard->emplace_back(event.kind(), event.label());
  });
  auto shell = this->build(std::move(builder));
  ASSERT_NE(shell, nullptr);
  ASSERT_TRUE(shell->create_window(this->window_config("second", "index.html")).has_value());
  ASSERT_TRUE(shell->window("second")->close().has_value());
  EXPECT_EQ(shell->window("second"), nullptr);
  EXPECT_EQ(shell->window_labels(), std::vector<std::string>{"main"});
  const std::vector<std::pair<WindowEventKind, std::string>> expected{{WindowEventKind::destroyed, "second"}};
  EXPECT_EQ(*heard, expected);
}

TYPED_TEST_P(ShellContract, TheTrayAnswersOnlyToItsOwnId) {
  auto shell = this->build();
  ASSERT_NE(shell, nullptr);
  const RgbaImage pixel{{0, 0, 0, 255}, 1, 1};
  EXPECT_FALSE(shell->set_tray_tooltip("quillo-tray", "Quillo Voice").has_value());
  TrayConfig tray;
  tray.id = "quillo-tray";
  tray.icon = pixel;
  tray.tooltip = "Quillo Voice";
  ASSERT_TRUE(shell->build_tray(std::move(tray)).has_value());
  EXPECT_TRUE(shell->set_tray_tooltip("quillo-tray", "Quillo Voice - Recording").has_value());
  EXPECT_TRUE(shell->set_tray_icon("quillo-tray", pixel).has_value());
  EXPECT_FALSE(shell->set_tray_tooltip("other", "x").has_value());
  EXPECT_FALSE(shell->set_tray_icon("other", pixel).has_value());
}

TYPED_TEST_P(ShellContract, AShortcutRegistersOnceAfterTheServiceStarts) {
  auto shell = this->build();
  ASSERT_NE(shell, nullptr);
  const Shortcut shortcut = parse_shortcut("ctrl+alt+space").value();
  EXPECT_FALSE(shell->register_shortcut(shortcut).has_value());
  ASSERT_TRUE(
      shell->init_global_shortcuts([](const AppHandle&, const Shortcut&, ShortcutState) {}).has_value());
  ASSERT_TRUE(shell->register_shortcut(shortcut).has_value());
  EXPECT_TRUE(shell->is_shortcut_registered(shortcut));
  EXPECT_TRUE(shell->is_shortcut_registered(parse_shortcut("Alt+Control+Space").value()));
  EXPECT_FALSE(shell->register_shortcut(shortcut).has_value());
  ASSERT_TRUE(shell->unregister_shortcut(shortcut).has_value());
  EXPECT_FALSE(shell->is_shortcut_registered(shortcut));
}

TYPED_TEST_P(ShellContract, OffTheSystemDesktopTheSystemIsLeftAlone) {
  auto shell = this->build();
  ASSERT_NE(shell, nullptr);
  EXPECT_TRUE(shell->register_url_scheme("quillovoice").has_value());
  EXPECT_EQ(shell->startup_urls(), std::vector<std::string>{});
  EXPECT_TRUE(shell->open_url("https://example.org/").has_value());
  EXPECT_EQ(shell->os_info().family, "linux");
  const auto update = shell->updater().check();
  ASSERT_TRUE(update.has_value()) << update.error();
  EXPECT_FALSE(update->has_value());
}

TYPED_TEST_P(ShellContract, ManagedStateIsFoundByItsType) {
  ShellBuilder builder;
  builder.manage(std::make_shared<std::string>("kept"));
  const std::shared_ptr<Shell> shell = this->build(std::move(builder));
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(shell->state<std::string>(), "kept");
  const AppHandle app = shell->handle();
  EXPECT_EQ(&app->state<std::string>(), &shell->state<std::string>());
}

TYPED_TEST_P(ShellContract, TheEventLoopRunsSetupOnceThenPostedWorkInOrderUntilExit) {
  std::thread::id setup_thread;
  int setups = 0;
  ShellBuilder builder;
  builder.setup([&](const AppHandle&) -> std::expected<void, std::string> {
    ++setups;
    setup_thread = std::this_thread::get_id();
    return {};
  });
  auto shell = this->build(std::move(builder));
  ASSERT_NE(shell, nullptr);
  std::vector<int> order;
  std::vector<std::thread::id> work_threads;
  std::thread poster([&] {
    for (int i = 1; i <= 3; ++i) {
      shell->run_on_main_thread([&, i] {
        order.push_back(i);
        work_threads.push_back(std::this_thread::get_id());
      });
    }
    shell->run_on_main_thread([&] { shell->exit(7); });
  });
  EXPECT_EQ(shell->run(), 7);
  poster.join();
  EXPECT_EQ(setups, 1);
  EXPECT_EQ(setup_thread, std::this_thread::get_id());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(work_threads, std::vector<std::thread::id>(3, std::this_thread::get_id()));
}

TYPED_TEST_P(ShellContract, ASetupErrorEndsTheLoopAtOnceWithOne) {
  // Work the loop never ran may still run after the test (a shell that lives on): it keeps its flag.
  auto ran = std::make_shared<bool>(false);
  ShellBuilder builder;
  builder.setup(
      [](const AppHandle&) -> std::expected<void, std::string> { return std::unexpected("no tray"); });
  auto shell = this->build(std::move(builder));
  ASSERT_NE(shell, nullptr);
  shell->run_on_main_thread([ran] { *ran = true; });
  EXPECT_EQ(shell->run(), 1);
  EXPECT_FALSE(*ran);
}

REGISTER_TYPED_TEST_SUITE_P(ShellContract, DeclaredWindowsAreFoundByTheirExactLabelAndNewOnesJoinThem,
                            AWindowAnswersWhatItsCallsLeft, EventsGoToEveryWindowOrToOneThatExists,
                            AClosedWindowIsGoneAndTheHandlerHearsItDestroyed, TheTrayAnswersOnlyToItsOwnId,
                            AShortcutRegistersOnceAfterTheServiceStarts,
                            OffTheSystemDesktopTheSystemIsLeftAlone, ManagedStateIsFoundByItsType,
                            TheEventLoopRunsSetupOnceThenPostedWorkInOrderUntilExit,
                            ASetupErrorEndsTheLoopAtOnceWithOne);

}  // namespace quillo::platform::contract
