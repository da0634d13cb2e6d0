/*
 * Writes console text to stderr under a lock, flushing after each piece so that it appears at
 * once, while the capturing variant collects it in a string that text() copies out.
 */
#include <cstdio>

#include "benchmark/benchmark.hpp"

namespace quillo::benchmark {

void Console::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  put(text);
}

void Console::put(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string CapturingConsole::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void CapturingConsole::put(std::string_view text) {
  std::lock_guard lock(mutex_);
  text_ += text;
}

}  // namespace quillo::benchmark
