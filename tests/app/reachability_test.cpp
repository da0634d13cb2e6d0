#include "app/reachability.hpp"

#include <chrono>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "app/app_fixture.hpp"
#include "log/log.hpp"
#include "platform/fake/fake_shell.hpp"
#include "support/eventually.hpp"
#include "support/web_double.hpp"

namespace quillo::app {
namespace {

using namespace std::chrono_literals;
using test::Answer;

// The poll on the virtual clock against the web double, whose answers are real.
class ReachabilityTest : public test::AppStateTest {
 protected:
  // Starts the poll with the base URL `api_url` and waits until the double has seen `checks`
  // health requests and the poll has handled the last of them (it has asked once more). Notes
  // the virtual time, from the start, at which each request was seen.
  std::vector<std::string> poll(const std::string& api_url, std::size_t checks) {
    const StartupConfig config{api_url, {}, hotkeys::split_hotkey_config(hotkeys::default_hotkeys())};
    auto [sender, receiver] = runtime::channel<dictation::InjectionRequest>(1);
    platform::ShellBuilder builder;
    builder.manage(build_app_state(config, std::move(sender)));
    builder.runtime(runtime_);
    auto shell = platform::fake::FakeShell::build(builder.take(), {}).value();
    arrivals_.clear();
    const auto start = runtime_->now();
    auto task = runtime_->spawn(connection_status_task(shell, options_));
    (void)quillo::test::eventually(
        [&] {
          const std::size_t seen = web_.requests().size();
          while (arrivals_.size() < seen) arrivals_.push_back(runtime_->now() - start);
          return arrivals_.size() >= checks + 1;
        },
        20s);
    task.abort();
    (void)task.wait();
    EXPECT_GE(arrivals_.size(), checks + 1);
    state_connected_ = shell->state<AppState>().api_connected.connected();
    std::vector<std::string> payloads;
    for (const auto& event : shell->events()) {
      EXPECT_EQ(event.event, "connection-status");
      payloads.push_back(event.payload);
    }
    return payloads;
  }

  test::WebDouble web_;
  std::shared_ptr<runtime::Runtime> runtime_ =
      std::make_shared<runtime::Runtime>(runtime::Runtime::Options{.virtual_time = true});
  ReachabilityOptions options_;  // 15 s and 5 s: free on the virtual clock
  bool state_connected_ = false;
  std::vector<runtime::Duration> arrivals_;
};

TEST_F(ReachabilityTest, EventsOnlyOnChangeTable) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;  // the last repeats
    std::vector<std::string> events;
    bool connected;
  };
  const Case cases[] = {
      {"reachable throughout: one event", {Answer::text(200, "ok")}, {"true"}, true},
      {"any 2xx counts", {Answer::text(204, "")}, {"true"}, true},
      {"down from the start: nothing", {Answer::text(503, "")}, {}, false},
      {"up, 503, up",
       {Answer::text(200, ""), Answer::text(503, ""), Answer::text(200, "")},
       {"true", "false", "true"},
       true},
      {"up, no answer within the time-out, up",
       {Answer::text(200, ""), Answer::never(), Answer::text(200, "")},
       {"true", "false", "true"},
       true},
      {"a redirect to a 404 counts as down",
       {Answer::text(200, ""), Answer::redirect(302, "/elsewhere")},
       {"true", "false"},
       false},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A base path per case, so a request of the previous case still on its way takes none of
    // this case's answers.
    const std::string base = fmt::format("/case{}", ++number);
    web_.clear_requests();
    web_.script("GET", base + "/health", c.answers);
    web_.script("GET", "/elsewhere", Answer::text(404, ""));
    log::Capture logged;
    EXPECT_EQ(poll(web_.base_url() + base, 4), c.events);
    EXPECT_EQ(state_connected_, c.connected);
    std::size_t connected = 0;
    for (const auto& e : c.events) connected += e == "true";
    EXPECT_EQ(logged.count("API connection: connected"), connected);
    EXPECT_EQ(logged.count("API connection: disconnected"), c.events.size() - connected);
  }
}

TEST_F(ReachabilityTest, AsksTheHealthUrlAsItStandsWithoutCredentials) {
  web_.set_default(Answer::text(200, ""));
  EXPECT_EQ(poll(web_.base_url() + "/", 1), std::vector<std::string>{"true"});
  const auto seen = web_.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "//health");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_FALSE(seen[0].header("Authorization").has_value());
  EXPECT_FALSE(seen[0].header("X-Quillo-Platform").has_value());
}

TEST_F(ReachabilityTest, ChecksAtOnceThenAPeriodAfterEachCheckEnds) {
  // Each answer waits 100 ms of real time, well within the run time's I/O grace, so no virtual
  // time passes while it is on its way and the test sees every request arrive.
  web_.script("GET", "/health", {Answer::never(), Answer::text(200, "").after(100ms)});
  options_.period = 60s;
  options_.timeout = 7s;
  EXPECT_EQ(poll(web_.base_url(), 2), std::vector<std::string>{"true"});
  ASSERT_GE(arrivals_.size(), 3u);
  // At once; after the 7 s time-out and a period; a period after the second answer.
  const std::vector<runtime::Duration> expected = {0s, 67s, 127s};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(std::chrono::duration<double>(arrivals_[i]).count(),
                std::chrono::duration<double>(expected[i]).count(), 0.05)
        << i;
  }
}

TEST_F(ReachabilityTest, SurvivesABaseUrlThatNoRequestCanCarry) {
  // A host name past the HTTP client's field limit: every check fails, and the poll goes on.
  const StartupConfig config{"http://" + std::string(100000, 'a') + ".com",
                             {},
                             hotkeys::split_hotkey_config(hotkeys::default_hotkeys())};
  auto [sender, receiver] = runtime::channel<dictation::InjectionRequest>(1);
  platform::ShellBuilder builder;
  builder.manage(build_app_state(config, std::move(sender)));
  builder.runtime(runtime_);
  auto shell = platform::fake::FakeShell::build(builder.take(), {}).value();
  const auto start = runtime_->now();
  auto task = runtime_->spawn(connection_status_task(shell, options_));
  EXPECT_TRUE(quillo::test::eventually(
      [&] { return runtime_->now() - start >= 4 * options_.period || task.is_finished(); }, 20s));
  EXPECT_FALSE(task.is_finished());
  task.abort();
  const auto result = task.wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, runtime::TaskError::aborted) << result.error().message;
  EXPECT_TRUE(shell->events().empty());
}

}  // namespace
}  // namespace quillo::app
