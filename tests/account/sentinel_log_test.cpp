// Watches the log of the whole suite: no record may carry a made-up secret (every token, refresh
// token, password, code and state in these tests contains "sentinel").
#include <gtest/gtest.h>

#include <memory>

#include "log/log.hpp"

namespace {

class SentinelLogWatch : public ::testing::Environment {
 public:
  void SetUp() override { capture_ = std::make_unique<quillo::log::Capture>(); }
  void TearDown() override {
    for (const auto& record : capture_->records()) {
      EXPECT_EQ(record.message.find("sentinel"), std::string::npos)
          << "a secret reached the log: " << record.message;
    }
    capture_.reset();
  }

 private:
  std::unique_ptr<quillo::log::Capture> capture_;
};

[[maybe_unused]] ::testing::Environment* const watch =
    ::testing::AddGlobalTestEnvironment(new SentinelLogWatch);

}  // namespace
