/*
 * Checks the calling thread's mark each time a call that may wait begins, and turns a hit into a
 * log line or an abort. assert_may_block reads the thread-local name first, so an unmarked thread
 * never touches the shared fault mode or the lock. The mode is read from the environment on first
 * use; set_thread_rule_fault replaces it from then on.
 */
#include "runtime/thread_rules.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <execinfo.h>
#include <unistd.h>

#include "log/log.hpp"

namespace quillo::runtime {

namespace detail {
thread_local const char* no_blocking_thread = nullptr;
}  // namespace detail

namespace {

ThreadRuleFault fault_from_environment() {
  const char* mode = std::getenv("QUILLO_THREAD_CHECKS");
  // An unset variable, or a value other than "abort", means log.
  return mode && std::strcmp(mode, "abort") == 0 ? ThreadRuleFault::abort : ThreadRuleFault::log;
}

std::atomic<ThreadRuleFault>& fault_mode() {
  static std::atomic<ThreadRuleFault> mode{fault_from_environment()};
  return mode;
}

// Each call and thread is logged once: a fault on a path that runs often must not fill the log.
bool first_report(const char* call, const char* thread) {
  static std::mutex mutex;
  // The names are copied into the set, so the caller's strings need not outlive the call.
  static std::set<std::pair<std::string, std::string>> reported;
  std::lock_guard lock(mutex);
  return reported.emplace(call, thread).second;
}

[[noreturn]] void abort_with(const char* call, const char* thread) {
  std::fprintf(stderr, "%s may block and was called on the %s thread, which must not wait\n", call, thread);
  // The backtrace goes straight to the descriptor, past stdio's buffer, so the message is flushed
  // to come out before it.
  std::fflush(stderr);
  void* frames[64];
  backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);  // where the call came from
  std::abort();
}

}  // namespace

void assert_may_block([[maybe_unused]] const char* call) {
#if QUILLO_THREAD_CHECKS
  const char* thread = detail::no_blocking_thread;
  if (!thread) [[likely]]
    return;
  if (fault_mode().load() == ThreadRuleFault::abort) abort_with(call, thread);
  if (first_report(call, thread)) {
    log::error(log::target::lib, "{} may block and was called on the {} thread, which must not wait", call,
               thread);
  }
#endif
}

bool thread_checks_enabled() { return QUILLO_THREAD_CHECKS != 0; }

void set_thread_rule_fault(ThreadRuleFault fault) { fault_mode().store(fault); }

}  // namespace quillo::runtime
