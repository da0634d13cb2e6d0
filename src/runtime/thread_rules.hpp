#pragma once
// Threads that must not wait, and the calls that may.
//
// The keyboard hook's thread holds the desktop's next key events while it decides one, the GTK
// thread draws every window and the run-time workers run every task: none of them may wait for a
// device, a process, another thread's answer or a fixed delay. Such a thread marks itself with a
// `NoBlockingScope`; a call that may wait starts with `assert_may_block`. In builds with thread
// checks (every build but Release and MinSizeRel) a call that may wait made inside a scope is a
// fault: it is logged once per call and thread (error level), or, with QUILLO_THREAD_CHECKS=abort
// in the environment (the tests set it), printed with a backtrace and the process aborted, so the
// test that made it fails. Blocking work belongs on the run time's blocking pool
// (`Runtime::spawn_blocking`).
//
//   runtime::NoBlockingScope guard("keyboard hook");   // for as long as the thread decides
//   runtime::assert_may_block("Desktop::monitors");     // in a call that may wait
namespace quillo::runtime {

namespace detail {
// The name of the calling thread's innermost scope, else null.
extern thread_local const char* no_blocking_thread;
}  // namespace detail

// Marks the calling thread as one that must not wait while the scope lasts (scopes nest).
class NoBlockingScope {
 public:
  explicit NoBlockingScope(const char* thread_name) : outer_(detail::no_blocking_thread) {
    detail::no_blocking_thread = thread_name;
  }
  ~NoBlockingScope() { detail::no_blocking_thread = outer_; }
  NoBlockingScope(const NoBlockingScope&) = delete;
  NoBlockingScope& operator=(const NoBlockingScope&) = delete;

 private:
  const char* outer_;
};

// Declares that the caller may wait; a fault (see above) on a thread inside a NoBlockingScope.
void assert_may_block(const char* call);
// Whether this build checks the rule.
bool thread_checks_enabled();

// What a fault does: log it (the program's default) or abort (QUILLO_THREAD_CHECKS=abort).
enum class ThreadRuleFault { log, abort };
void set_thread_rule_fault(ThreadRuleFault fault);

}  // namespace quillo::runtime
