// benchmark: runs the recorded corpus through the speech client and the formatting rules.
// All console text goes to standard error; standard output stays empty.
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "benchmark/benchmark.hpp"
#include "log/log.hpp"
#include "quillo/build_config.hpp"

int main(int argc, char** argv) {
  using namespace quillo;
  log::set_stdout_enabled(false);
  std::vector<std::string> args(argv, argv + argc);
  benchmark::Environment env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  benchmark::Console console;
  runtime::Runtime rt(
      runtime::Runtime::Options{.threads = std::max(1u, std::thread::hardware_concurrency())});
  return rt.block_on(
      benchmark::run_benchmark(QUILLO_REPOSITORY_ROOT, std::move(args), std::move(env),
                               {.console = &console, .default_api_url = build::default_api_url}));
}
