/*
 * Checks shortcut parsing, the shell's records and event loop, and the system information, mostly
 * through a fake shell that notes what is asked of it. The fixture redirects the program folders,
 * and its build() turns a ShellBuilder into a shell with one declared window, "main". Tests then
 * act on that shell and compare its calls, events or dialogs with exact lists, some after
 * injecting a failure under an operation's name. Work meant for the main thread runs inside run(),
 * or when the test itself pumps it with run_main_thread_work().
 */
#include "platform/shell.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/file_dialog.hpp"
#include "platform/headless/os_info.hpp"
#include "platform/temp_folder.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"

namespace quillo::platform {
namespace {

using fake::EmittedEvent;
using fake::FakeShell;

TEST(ParseShortcut, TextFormsOfTheDefaults) {
  // Each pair holds a text and the canonical form it must print as. Modifiers come out in the
  // order shift, control, alt, super, whatever order they were typed in: "ctrl+super+alt+enter"
  // prints as "control+alt+super+Enter". A bare letter or digit gains its prefix, so "v" becomes
  // KeyV and "1" becomes Digit1.
  const std::pair<const char*, const char*> cases[] = {
      {"ctrl+alt+space", "control+alt+Space"},
      {"ctrl+super+alt+enter", "control+alt+super+Enter"},
      {"ctrl+shift+enter", "shift+control+Enter"},
      {"ctrl+alt+v", "control+alt+KeyV"},
      {"Control + Alt + KeyV", "control+alt+KeyV"},
      {"cmd+shift+1", "shift+super+Digit1"},
      {"alt+F5", "alt+F5"},
      {"ctrl+up", "control+ArrowUp"},
      {"win+numpad3", "super+Numpad3"},
      {"a", "KeyA"},
  };
  for (const auto& [text, form] : cases) {
    auto parsed = parse_shortcut(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
    EXPECT_EQ(parsed->to_string(), form) << text;
    // The text form parses back to the same shortcut.
    EXPECT_EQ(parse_shortcut(form), parsed) << form;
  }
}

TEST(ParseShortcut, RefusesWhatMakesNoShortcut) {
  // In order: no key at all, an unknown key, two keys, an empty key after the last plus, empty
  // text, a function key numbered 25, and a Key name with two letters.
  for (const char* text : {"ctrl+shift", "ctrl+shift+foo", "ctrl+a+b", "ctrl++", "", "f25", "ctrl+keyaa"}) {
    EXPECT_FALSE(parse_shortcut(text).has_value()) << text;
  }
}

TEST(ParseShortcut, EqualityIgnoresModifierOrder) {
  EXPECT_EQ(parse_shortcut("ctrl+alt+k"), parse_shortcut("Alt+Control+K"));
  EXPECT_NE(parse_shortcut("ctrl+alt+k"), parse_shortcut("ctrl+k"));
}

class HeadlessShellTest : public test::TempFolderTest {
 protected:
  // Declares the single window "main" at 1300x860, which later tests rely on. A failed build is
  // reported with EXPECT, because ASSERT can only be used in functions that return void, and the
  // result is then null.
  std::shared_ptr<FakeShell> build(ShellBuilder builder, fake::FakeShellOptions options = {}) {
    ShellContext context;
    WindowConfig main;
    main.label = "main";
    main.page = "index.html";
    main.size = {1300, 860};
    context.windows.push_back(main);
    auto shell = FakeShell::build(builder.take(), std::move(context), std::move(options));
    EXPECT_TRUE(shell.has_value());
    return shell.value_or(nullptr);
  }
};

TEST_F(HeadlessShellTest, RecordsServicesInOrderAndOpensTheLogFile) {
  ShellBuilder builder;
  builder.crash_reports(nullptr)
      .single_instance(nullptr)
      .updater()
      .deep_link()
      .opener()
      .dialog()
      .os_info()
      .autostart({})
      .logger(LogLevel::info);
  auto shell = build(std::move(builder));
  // Services are recorded in the order of the builder calls above, and the declared window is
  // created after them. The logger appears as "service log", not under the name of its builder
  // method.
  const std::vector<std::string> expected{"service crash_reports", "service single_instance",
                                          "service updater",       "service deep_link",
                                          "service opener",        "service dialog",
                                          "service os_info",       "service autostart",
                                          "service log",           "create_window main index.html"};
  EXPECT_EQ(shell->calls(), expected);
  EXPECT_TRUE(std::filesystem::exists(root_ / "data" / build::app_identifier / "logs" / "Quillo Voice.log"));
  // Closes the log file that build opened under root_ before TearDown removes that folder.
  log::close_log_file();
}

TEST_F(HeadlessShellTest, BuildFailureIsReported) {
  fake::FakeShellOptions options;
  // Failures are keyed by the name of the operation; here building itself fails, and the given
  // text must come back unchanged as the error.
  options.failures["build"] = "no display";
  ShellContext context;
  auto shell = FakeShell::build(ShellBuilder().take(), context, options);
  ASSERT_FALSE(shell.has_value());
  EXPECT_EQ(shell.error(), "no display");
}

TEST_F(HeadlessShellTest, EmitsRecordTheExactPayloadAndCanFail) {
  auto shell = build(ShellBuilder());
  ASSERT_TRUE(shell->emit("permission-status", R"({"mic":"granted"})").has_value());
  ASSERT_TRUE(shell->emit_json("connection-status", json::OrderedJson(true)).has_value());
  ASSERT_TRUE(shell->window("main")->emit("navigate", "\"settings\"").has_value());
  // No window has the label "quillo-bar", so this emit fails and leaves no event. Of the five
  // emits in this test, only the three that succeed are expected in events().
  EXPECT_FALSE(shell->emit_to("quillo-bar", "navigate", "null").has_value());
  shell->fail("emit", "webview gone");
  EXPECT_EQ(shell->emit("x", "null").error(), "webview gone");
  // The first field is the label of the target window. It is empty for an emit on the shell itself
  // and "main" for the one made through the window.
  const std::vector<EmittedEvent> expected{
      {"", "permission-status", R"({"mic":"granted"})"},
      {"", "connection-status", "true"},
      {"main", "navigate", "\"settings\""},
  };
  EXPECT_EQ(shell->events(), expected);
}

TEST_F(HeadlessShellTest, WindowCallsAreRecordedAndInjectedFailuresChangeNothing) {
  auto shell = build(ShellBuilder());
  // The shell hands out its windows by the base type; the cast reaches state(), which the last
  // checks need.
  auto window = std::static_pointer_cast<fake::FakeWindow>(shell->window("main"));
  ASSERT_NE(window, nullptr);
  // Labels are matched with regard to case.
  EXPECT_EQ(shell->window("Main"), nullptr);
  // Drops the records made while building, such as the window's creation, so that the list below
  // holds just the three calls that follow.
  shell->clear_records();
  // The failing call is still recorded, but must leave the state alone: zoom stays at 1.0 although
  // 1.125 was asked for. The failure belongs to set_zoom alone, so set_decorations right after it
  // still takes effect.
  shell->fail("window.set_zoom", "no web view");
  EXPECT_TRUE(window->set_size({1300, 860}).has_value());
  EXPECT_FALSE(window->set_zoom(1.125).has_value());
  EXPECT_TRUE(window->set_decorations(false).has_value());
  EXPECT_EQ(shell->calls(),
            (std::vector<std::string>{"window main set_size 1300x860", "window main set_zoom 1.125",
                                      "window main set_decorations false"}));
  EXPECT_EQ(window->state().zoom, 1.0);
  EXPECT_FALSE(window->state().decorations);
}

TEST_F(HeadlessShellTest, EventLoopRunsSetupOnceThenMainThreadWorkUntilExit) {
  ShellBuilder builder;
  std::thread::id setup_thread;
  int setups = 0;
  builder.setup([&](const AppHandle&) -> std::expected<void, std::string> {
    ++setups;
    setup_thread = std::this_thread::get_id();
    return {};
  });
  auto shell = build(std::move(builder));
  std::vector<int> order;
  std::thread::id work_thread;
  // This thread may post before run() is entered, so work and an exit request that arrive early
  // must not be lost. The vector needs no lock: both closures run on the thread that calls run(),
  // and it is read there after the loop has ended.
  std::thread poster([&] {
    shell->run_on_main_thread([&] { order.push_back(1); });
    shell->run_on_main_thread([&] {
      order.push_back(2);
      work_thread = std::this_thread::get_id();
    });
    shell->exit(7);
  });
  EXPECT_EQ(shell->run(), 7);
  // The poster holds references to locals of this test, so it must have ended before they go out
  // of scope; a std::thread destroyed while joinable would also terminate the program.
  poster.join();
  EXPECT_EQ(setups, 1);
  EXPECT_EQ(setup_thread, std::this_thread::get_id());
  EXPECT_EQ(work_thread, std::this_thread::get_id());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(HeadlessShellTest, SetupErrorEndsTheLoopAtOnce) {
  ShellBuilder builder;
  builder.setup(
      [](const AppHandle&) -> std::expected<void, std::string> { return std::unexpected("tray failed"); });
  auto shell = build(std::move(builder));
  // A failed setup makes run() return 1 without any call to exit(); if the loop went on, this test
  // would hang.
  EXPECT_EQ(shell->run(), 1);
}

TEST_F(HeadlessShellTest, UnhandledCommandsGetTheCommandNotFoundError) {
  ShellBuilder builder;
  // The handler's return value tells whether it took the call. For "pong" it returns false without
  // touching the responder, and the shell answers with the not-found error itself.
  builder.invoke_handler([](InvokeCall& call) {
    if (call.command != "ping") return false;
    call.responder.respond(json::OrderedJson("pong"));
    return true;
  });
  auto shell = build(std::move(builder));
  EXPECT_EQ(shell->invoke("ping", json::OrderedJson::object()), InvokeResult(json::OrderedJson("pong")));
  EXPECT_EQ(shell->invoke("pong", json::OrderedJson::object()),
            InvokeResult(std::unexpected(command_not_found_error("pong"))));
  EXPECT_NE(command_not_found_error("pong").find("pong"), std::string::npos);
}

TEST_F(HeadlessShellTest, DeepLinkHandlersReceiveEachHandOverWhole) {
  auto shell = build(ShellBuilder());
  // One inner list is kept per delivery, so the checks would notice if two hand-overs were merged,
  // or if the first, with its two addresses, were split. Both handlers must see both deliveries.
  std::vector<std::vector<std::string>> first, second;
  shell->on_deep_link([&](const std::vector<std::string>& urls) { first.push_back(urls); });
  shell->on_deep_link([&](const std::vector<std::string>& urls) { second.push_back(urls); });
  shell->deliver_urls({"quillovoice://auth/callback?code=1", "https://x"});
  shell->deliver_urls({"quillovoice://b"});
  const std::vector<std::vector<std::string>> expected = {{"quillovoice://auth/callback?code=1", "https://x"},
                                                          {"quillovoice://b"}};
  EXPECT_EQ(first, expected);
  EXPECT_EQ(second, expected);
}

TEST_F(HeadlessShellTest, FileDialogsRunOnTheMainThreadAndServeTheQueuedAnswersInOrder) {
  auto shell = build(ShellBuilder());
  // Two answers are queued for three dialogs. The first two are served in the order queued, and
  // the third finds the queue empty and comes back as cancelled.
  shell->queue_dialog_answer(FileDialogAnswer::local("/home/u/words.txt"));
  shell->queue_dialog_answer(FileDialogAnswer::other("sftp://host/words.txt"));
  const FileDialogOptions save{"", FileFilter{"Text files", {"txt"}}, "dictionary.txt", std::nullopt};
  const FileDialogOptions open{"Pick", std::nullopt, std::nullopt, "/tmp"};
  const std::pair<FileDialogKind, FileDialogOptions> asked[] = {
      {FileDialogKind::save, save}, {FileDialogKind::open, open}, {FileDialogKind::open, open}};
  std::vector<FileDialogAnswer> answers;
  for (const auto& [kind, options] : asked) {
    // Waiting for the task straight away would block for good, since nothing else runs main-thread
    // work here. The task may not have posted its dialog yet at the first look, so the pump is
    // repeated until at least one piece of work has run.
    auto task = shell->runtime().spawn(show_file_dialog(shell->handle(), kind, options));
    // The dialog waits for the main thread, which this test thread plays.
    (void)quillo::test::eventually([&] { return shell->run_main_thread_work() > 0; });
    answers.push_back(task.wait().value());
  }
  EXPECT_EQ(answers, (std::vector<FileDialogAnswer>{FileDialogAnswer::local("/home/u/words.txt"),
                                                    FileDialogAnswer::other("sftp://host/words.txt"),
                                                    FileDialogAnswer::cancelled()}));
  const auto shown = shell->dialogs();
  ASSERT_EQ(shown.size(), 3u);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i].kind, asked[i].first);
    EXPECT_EQ(shown[i].options, asked[i].second);
  }
}

TEST_F(HeadlessShellTest, TheHeadlessShellsDialogsAnswerCancelledWithAWarning) {
  // No window is declared and no log file opened, as the test needs just the two dialog calls. The
  // warning must be logged once per call, hence a count of two.
  auto shell =
      headless::HeadlessShell::build({}, {}, {.create_declared_windows = false, .open_log_file = false});
  ASSERT_TRUE(shell.has_value());
  log::Capture capture;
  EXPECT_EQ((*shell)->open_file_dialog({}), FileDialogAnswer::cancelled());
  EXPECT_EQ((*shell)->save_file_dialog({}), FileDialogAnswer::cancelled());
  EXPECT_EQ(capture.count("File dialogs need the desktop window"), 2u);
  EXPECT_TRUE(capture.contains(log::Level::warn, "File dialogs need the desktop window"));
}

TEST(UnameOsInfo, ReportsTheKernelVersionNumbers) {
  const OsInfo info = headless::uname_os_info();
  EXPECT_EQ(info.family, "linux");
  EXPECT_FALSE(info.arch.empty());
  ASSERT_FALSE(info.version.empty());
  // Only the leading numbers of a kernel release may remain: "6.8.0" passes, while
  // "6.8.0-45-generic" fails here and "6.8." fails on the check of its last character.
  EXPECT_EQ(info.version.find_first_not_of("0123456789."), std::string::npos) << info.version;
  EXPECT_NE(info.version.back(), '.');
}

}  // namespace
}  // namespace quillo::platform
