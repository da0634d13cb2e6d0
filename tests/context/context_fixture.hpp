#pragma once
// Shared set-up of the context tests: a simulated accessibility tree installed as the
// backend, USERPROFILE pointing at a fresh folder (so the debug log lands there), and reads
// run on a virtual-time run time, so call costs and budgets are exact.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "context/context.hpp"
#include "log/log.hpp"
#include "platform/fake/fake_accessibility.hpp"
#include "runtime/runtime.hpp"

namespace quillo::context::test {

template <class F>
runtime::Task<std::invoke_result_t<F&>> call_in_task(F f) {
  co_return f();
}

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    profile_ = std::filesystem::temp_directory_path() /
               ("quillo-context-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(profile_);
    std::filesystem::create_directories(profile_);
    ::setenv("USERPROFILE", profile_.c_str(), 1);
    platform::set_accessibility(tree_);
    log::set_stdout_enabled(false);
  }
  void TearDown() override {
    log::set_stdout_enabled(true);
    platform::set_accessibility(nullptr);
    ::unsetenv("USERPROFILE");
    std::filesystem::remove_all(profile_);
  }

  // Runs `f` inside a task of a virtual-time run time (the tree's call costs move its clock).
  template <class F>
  auto on_virtual_time(F f) {
    runtime::Runtime rt(runtime::Runtime::Options{.virtual_time = true});
    return rt.block_on(call_in_task(std::move(f)));
  }

  // The "msg" members of the debug log, in order.
  std::vector<std::string> debug_lines() const {
    std::vector<std::string> out;
    std::ifstream in(profile_ / ".quillo" / "uia-debug.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line).at("msg"));
    return out;
  }
  bool debug_has(const std::string& message) const {
    const auto lines = debug_lines();
    return std::find(lines.begin(), lines.end(), message) != lines.end();
  }
  std::size_t debug_count_prefix(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& line : debug_lines()) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }

  std::filesystem::path profile_;
  std::shared_ptr<platform::fake::FakeAccessibility> tree_ =
      std::make_shared<platform::fake::FakeAccessibility>();
};

}  // namespace quillo::context::test
