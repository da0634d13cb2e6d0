// Every user-data command against a broken web service: each fault gives the command's own text,
// keeps the old data, logs nothing, and breaks only that one call.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "account/sync_fixture.hpp"
#include "ipc/command_table.hpp"
#include "log/log.hpp"

namespace quillo::account {
namespace {

using namespace std::chrono_literals;
using test::Answer;

class SyncFaultsTest : public test::SyncTest {
 protected:
  // The command's body run as a task on the shell's run time, as the dispatcher runs it.
  runtime::Task<ipc::Result> command_task(const test::WebCommand& c) {
    const ipc::Command* command = ipc::command_table().find(c.name);
    return command->run_task(ipc::Ctx{shell_, state(), "main"},
                             json::parse_strict_ordered(c.payload).value());
  }

  // Invokes the command while a task on the run time keeps the virtual clock where it is, until
  // the call has returned or the double has fallen silent on it. The clock jumps to the next
  // deadline once nothing has been runnable for the run time's grace of real time; on a loaded
  // machine the double's thread can take longer than that to answer or close, and the jump would
  // strike the client's time-out while the peer is still at work. A client that misses the
  // double's answer or close is let go after a generous real-time wait, so it fails on its time
  // instead of hanging.
  ipc::Result invoke_holding_clock(const test::WebCommand& c) {
    auto returned = std::make_shared<std::atomic<bool>>(false);
    auto holder = runtime_->spawn(hold_clock(returned, web_.silences()));
    ipc::Result result = invoke(c.name, c.payload);
    returned->store(true);
    holder.wait();
    return result;
  }

  // Always runnable (a short real pause, then a fresh turn) until the call has returned, the
  // double has gone silent once more, or 10 s of real time have passed.
  runtime::Task<void> hold_clock(std::shared_ptr<std::atomic<bool>> returned, std::size_t silences) {
    const auto executor = co_await boost::asio::this_coro::executor;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!returned->load() && web_.silences() == silences && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
  }

  static bool bounded_at_five(const test::WebCommand& c) {
    return std::string_view(c.name) == "fetch_user_profile";
  }
  // The three account fetches take only 2xx and give the bare status.
  static bool two_xx_only(const test::WebCommand& c) {
    return std::string_view(c.path) == "/me" || std::string_view(c.path) == "/usage/stats" ||
           std::string_view(c.path) == "/referrals";
  }
};

TEST_F(SyncFaultsTest, EachFaultGivesTheCommandsOwnTextAndTheNextCallGoesThrough) {
  web_.set_default(Answer::json(200, "{}"));
  for (const test::WebCommand& c : test::web_commands()) {
    const std::string url = this->url(c.path);
    struct Fault {
      const char* name;
      Answer answer;
      std::string text;
      runtime::Duration took;  // the virtual time the failure takes
    };
    const Fault faults[] = {
        {"closed without answer", Answer::close_without_answer(),
         std::string(c.fetch_failed) + "error sending request for url (" + url + ")", 0s},
        {"silent", Answer::never(),
         std::string(c.fetch_failed) + "error sending request for url (" + url + ")",
         bounded_at_five(c) ? 5s : 30s},
        {"stalled body", Answer::head_then_stall(),
         std::string(c.parse_failed) + "request or response body error for url (" + url + ")",
         bounded_at_five(c) ? 5s : 30s},
        {"garbage", Answer::text(200, "<html>\x01\xff"),
         std::string(c.parse_failed) + "error decoding response body for url (" + url + ")", 0s},
        {"500", Answer::text(500, R"({"words":[],"snippets":[],"styles":[]})"),
         std::string(c.fetch_failed) +
             (two_xx_only(c) ? "500 Internal Server Error"
                             : "HTTP status server error (500 Internal Server Error) for url (" + url + ")"),
         0s},
    };
    for (const Fault& f : faults) {
      SCOPED_TRACE(std::string(c.name) + ", " + f.name);
      keep_old_data();
      web_.fault(c.method, c.path, f.answer);
      log::Capture capture;
      const auto start = runtime_->now();
      EXPECT_EQ(invoke_holding_clock(c), ipc::Result(std::unexpected(f.text)));
      const auto took = runtime_->now() - start;
      EXPECT_GE(took, f.took);
      EXPECT_LT(took, f.took + 100ms);
      EXPECT_TRUE(old_data_kept());
      EXPECT_TRUE(capture.records().empty());
      EXPECT_TRUE(invoke_holding_clock(c).has_value()) << "the next call goes through";
    }
  }
}

TEST_F(SyncFaultsTest, ARefusedConnectionIsTheFetchFailure) {
  auto [closed, shell] = launch("http://127.0.0.1:9");
  closed->account.replace_jwt("jwt-sentinel", app::SpeechTokenCache::keep);
  for (const test::WebCommand& c : test::web_commands()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        shell->invoke(c.name, json::parse_strict_ordered(c.payload).value()),
        ipc::Result(std::unexpected(std::string(c.fetch_failed) +
                                    "error sending request for url (http://127.0.0.1:9" + c.path + ")")));
  }
}

TEST_F(SyncFaultsTest, AnAnswerReleasedAtTwentyNineSecondsStillSucceeds) {
  for (const test::WebCommand& c : test::web_commands()) {
    if (bounded_at_five(c)) continue;
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<test::Gate>();
    web_.script(c.method, c.path, Answer::json(200, "{}").until(gate));
    auto outcome =
        run([](runtime::Task<ipc::Result> command,
               std::shared_ptr<test::Gate> g) -> runtime::Task<std::pair<ipc::Result, runtime::Duration>> {
          const auto start = runtime::now();
          auto pending = runtime::Runtime::current()->spawn(std::move(command));
          co_await runtime::sleep_for(29s);
          g->release();
          auto result = co_await pending.join();
          co_return std::pair(std::move(result).value(), runtime::now() - start);
        }(command_task(c), gate));
    EXPECT_TRUE(outcome.first.has_value()) << outcome.first.error();
    EXPECT_GE(outcome.second, 29s);
    EXPECT_LT(outcome.second, 30s);
  }
}

}  // namespace
}  // namespace quillo::account
