// The second-start channel as the running program serves it: the router and the forwarded
// commands behind the instance socket, with other programs' connections idle on it.
#include <gtest/gtest.h>

#include <unistd.h>

#include "account/account_fixture.hpp"
#include "account/pending_sign_in.hpp"
#include "account/sign_in.hpp"
#include "app/forwarded_command.hpp"
#include "app/startup.hpp"
#include "platform/posix/single_instance.hpp"
#include "support/instance_socket.hpp"

namespace quillo::account {
namespace {

using namespace std::chrono_literals;
using test::Answer;
namespace posix = platform::posix;

// Runs a claimed instance socket inside the test. A start forwarded to the folder reaches the
// callback made in claim, which passes it first to the link router and then to the forwarded
// commands, and the tests watch the answer, the events and the web requests.
class SecondStartTest : public test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // A finished sign-in fetches a speech token ahead of need, so the web double must have an
    // answer for that request.
    web_.script(
        "POST", "/stt/token",
        Answer::json(200,
                     R"({"token":"t","provider":"assemblyai","ws_url":"wss://s/v3/ws","expires_in":600})"));
  }
  void TearDown() override {
    // The instance goes first: its callback uses this fixture's shell and services, and no start
    // may arrive while they are being taken down.
    instance_.reset();
    clear_pending_sign_ins();
    AccountTest::TearDown();
  }

  // Takes the instance lock in the test's runtime folder; each start goes to the deep-link router
  // and the forwarded commands, as the program's shell hands it over.
  std::filesystem::path claim() {
    const auto folder = posix::single_instance_dir().value();
    // Set before the claim, since the callback reads services_ and may be called as soon as the
    // instance is held.
    services_.handle_deep_link = handle_deep_link;
    auto claimed = posix::SingleInstance::claim(folder, [this](posix::SecondStart start) {
      // Every start goes to both: one with a link is handled here, one with --invoke by the next
      // call. start.answer is moved away only in that last use.
      app::on_second_instance(shell_, start.args, start.cwd, services_);
      (void)app::run_forwarded_command(shell_, start.args, ipc::invoke_dispatcher, std::move(start.answer));
    });
    // The claim must have returned a value, and the pointer in it must not be null.
    EXPECT_TRUE(claimed.has_value() && *claimed);
    if (claimed) instance_ = std::move(*claimed);
    return folder;
  }

  // Asks for exactly one completion event and one exchange, so a link handled twice makes this
  // false instead of passing.
  bool signed_in_by_the_link() const {
    std::size_t completions = 0;
    for (const auto& e : shell_->events()) completions += e.event == "auth-complete";
    return completions == 1 && web_.requests("POST", "/auth/desktop/exchange").size() == 1;
  }

  app::SetupServices services_;
  // Declared after services_ and so destroyed before it, which matters because the instance's
  // callback reads services_.
  std::unique_ptr<posix::SingleInstance> instance_;
};

TEST_F(SecondStartTest, IdleConnectionsHoldUpNeitherAnInvokeNorASignInCallback) {
  // Before readiness a callback link would only be held for later, and no exchange would follow.
  state().account.mark_auth_ready();
  // The state must be pending and equal the one in the link below, or the callback is ignored.
  ASSERT_TRUE(add_pending_sign_in("st-sentinel").has_value());
  web_.script(
      "POST", "/auth/desktop/exchange",
      Answer::json(200, R"({"accessToken":"at-sentinel","refreshToken":"rt-sentinel","user":{"id":"u1"}})"));
  const auto folder = claim();
  // These connections send nothing and stay open until the end of the test, so a server that
  // waited for one of them before serving the next would fail both requests below.
  const int idle[] = {test::connect_to_instance(folder), test::connect_to_instance(folder)};
  ASSERT_GE(idle[0], 0);
  ASSERT_GE(idle[1], 0);

  // Waits for the command's own answer, for at most 30 s. On failure the error text takes its
  // place in the comparison and so shows up in the report.
  const auto answer =
      posix::forward_and_wait_for_answer(folder, {{"quillovoice", "--invoke", "get_version"}, "/"}, 30s);
  EXPECT_EQ(answer ? *answer : answer.error(), R"({"done":true})");

  // This call only hands the link over and brings back no result of the sign-in, so the effect is
  // awaited below.
  const auto handed = posix::forward_to_running_instance(
      folder,
      {{"quillovoice", std::string(auth_callback_prefix) + "?code=code-sentinel&state=st-sentinel"}, "/"});
  ASSERT_TRUE(handed.has_value()) << handed.error();
  EXPECT_TRUE(eventually([&] { return signed_in_by_the_link(); }));
  EXPECT_EQ(state().account.jwt(), "at-sentinel");
  // Closed only now, after both requests have been served beside them.
  for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace quillo::account
