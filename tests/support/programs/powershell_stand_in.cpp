// A stand-in for PowerShell in tests: it does what the plan file named by the environment
// variable QUILLO_STAND_IN_PLAN says, so a test runs the real process protocol (arguments,
// environment, closed input, captured output, exit code, time-out) without Windows.
//
// The plan is a JSON object; every member is optional:
//   "record":    a file that gets {"args": [...], "stdin": "..."} (the arguments after the
//                program name and whatever standard input held)
//   "sleep_ms":  milliseconds to sleep before anything is printed
//   "echo_env":  names of variables whose "NAME=value" lines (or "NAME unset") go to stdout
//   "stdout", "stderr": texts written to the two outputs
//   "exit_code": the exit status (default 0)
// Without the variable it prints "no plan" to stderr and exits with 2.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  const char* plan_path = std::getenv("QUILLO_STAND_IN_PLAN");
  if (!plan_path) {
    std::cerr << "no plan";
    return 2;
  }
  std::ifstream plan_file(plan_path);
  const auto plan = nlohmann::json::parse(plan_file, nullptr, false);
  if (plan.is_discarded() || !plan.is_object()) {
    std::cerr << "bad plan";
    return 2;
  }
  if (plan.contains("record")) {
    nlohmann::json record;
    record["args"] = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) record["args"].push_back(argv[i]);
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    record["stdin"] = input;
    std::ofstream(plan["record"].get<std::string>()) << record.dump();
  }
  if (plan.contains("sleep_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(plan["sleep_ms"].get<long long>()));
  }
  if (plan.contains("echo_env")) {
    for (const auto& name : plan["echo_env"]) {
      const auto key = name.get<std::string>();
      const char* value = std::getenv(key.c_str());
      std::cout << key << (value ? "=" + std::string(value) : std::string(" unset")) << "\n";
    }
  }
  if (plan.contains("stdout")) std::cout << plan["stdout"].get<std::string>();
  if (plan.contains("stderr")) std::cerr << plan["stderr"].get<std::string>();
  std::cout.flush();
  return plan.value("exit_code", 0);
}
