#pragma once
// Writes the plan file that the PowerShell stand-in program follows (see
// tests/support/programs/powershell_stand_in.cpp) into a fresh temporary folder.
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace quillo::test {

// The stand-in program built with the tests.
inline std::filesystem::path powershell_stand_in() { return QUILLO_POWERSHELL_STAND_IN; }

class StandInPlan {
 public:
  explicit StandInPlan(const std::string& name)
      : folder_(std::filesystem::temp_directory_path() /
                ("quillo-stand-in-" + std::to_string(::getpid()) + "-" + name)) {
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  ~StandInPlan() { std::filesystem::remove_all(folder_); }
  StandInPlan(const StandInPlan&) = delete;
  StandInPlan& operator=(const StandInPlan&) = delete;

  // Writes the plan; with `record` set the stand-in also writes its arguments and input.
  std::string write(nlohmann::json plan, bool record = true) {
    if (record) plan["record"] = record_path().string();
    std::ofstream(plan_path()) << plan.dump();
    return plan_path().string();
  }
  std::filesystem::path plan_path() const { return folder_ / "plan.json"; }
  std::filesystem::path record_path() const { return folder_ / "record.json"; }
  // What the stand-in recorded; null when it wrote nothing.
  nlohmann::json record() const {
    std::ifstream in(record_path());
    if (!in) return nullptr;
    return nlohmann::json::parse(in, nullptr, false);
  }

 private:
  std::filesystem::path folder_;
};

}  // namespace quillo::test
