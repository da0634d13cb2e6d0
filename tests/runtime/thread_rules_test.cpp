// The threads that must not wait, and the calls that may: a call that may wait fails loudly on
// such a thread, and nowhere else.
#include "runtime/thread_rules.hpp"

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace quillo::runtime {
namespace {

class ThreadRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!thread_checks_enabled()) GTEST_SKIP() << "this build does not check the rule";
    // The run time's threads are about: the child starts afresh instead of forking them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    set_thread_rule_fault(ThreadRuleFault::abort);
  }
};

TEST_F(ThreadRulesTest, ACallThatMayWaitFailsInsideAScopeAndNowhereElse) {
  assert_may_block("a wait outside any scope");
  EXPECT_DEATH(
      {
        const NoBlockingScope scope("keyboard hook");
        assert_may_block("Injector::paste");
      },
      "Injector::paste may block and was called on the keyboard hook thread, which must not wait");
  {
    const NoBlockingScope outer("GTK");
    { const NoBlockingScope inner("keyboard hook"); }
    EXPECT_DEATH(assert_may_block("vezov::primary_monitor"), "was called on the GTK thread");
  }
  assert_may_block("a wait after the scopes ended");
}

TEST_F(ThreadRulesTest, RunTimeWorkersMustNotWaitAndTheBlockingPoolMay) {
  for (const bool virtual_time : {false, true}) {
    EXPECT_DEATH(
        {
          Runtime rt{Runtime::Options{.virtual_time = virtual_time}};
          rt.block_on([]() -> Task<void> {
            assert_may_block("AudioCapture::stop");
            co_return;
          }());
        },
        "AudioCapture::stop may block and was called on the run-time worker thread");
    Runtime rt{Runtime::Options{.virtual_time = virtual_time}};
    bool ran = false;
    rt.block_on([](Runtime& rt, bool& ran) -> Task<void> {
      auto job = [&ran] {
        assert_may_block("AudioCapture::stop");
        ran = true;
      };
      co_await rt.spawn_blocking(std::move(job));
    }(rt, ran));
    EXPECT_TRUE(ran);
  }
}

// The program's own mode: the fault is logged once for each call and thread, and the call goes on.
TEST_F(ThreadRulesTest, TheProgramLogsEachFaultOnceAndGoesOn) {
  set_thread_rule_fault(ThreadRuleFault::log);
  log::Capture logged;
  {
    const NoBlockingScope scope("GTK");
    for (int i = 0; i < 3; ++i) assert_may_block("Injector::paste");
    assert_may_block("AudioCapture::stop");
  }
  {
    const NoBlockingScope scope("keyboard hook");
    assert_may_block("Injector::paste");
  }
  assert_may_block("Injector::paste");
  const std::string line = "may block and was called on the";
  EXPECT_EQ(logged.count_containing(line), 3u);
  EXPECT_EQ(logged.count("Injector::paste may block and was called on the GTK thread, which must not wait"),
            1u);
  EXPECT_EQ(logged.count(
                "Injector::paste may block and was called on the keyboard hook thread, which must not wait"),
            1u);
  EXPECT_TRUE(
      logged.contains(log::Level::error,
                      "AudioCapture::stop may block and was called on the GTK thread, which must not wait"));
}

}  // namespace
}  // namespace quillo::runtime
