#pragma once
// The dictation output worker: the only reader of the insertion queue. It decides whether a text
// needs a leading space (terminals, as injection::is_terminal_process names them, get 30 s for
// joining a dictation to the previous one, everything else 12 s), pastes it through the program's
// one injector, reports the dictation's latency, remembers what it pasted for the next decision
// and answers each request. One worker and one queue keep the texts in the order the sessions
// queued them.
#include <memory>
#include <string_view>

#include "app/app_state_fwd.hpp"
#include "dictation/injection_request.hpp"
#include "injection/injection.hpp"
#include "json/json_fwd.hpp"
#include "platform/app_handle.hpp"
#include "runtime/runtime.hpp"

namespace quillo::dictation {

// True when a text that follows `c` needs a leading space.
bool needs_space_after(char32_t c);

// What one job reaches outside itself.
struct OutputServices {
  app::AppState& state;
  injection::Injector& injector;
  std::function<void(std::string_view event, const json::OrderedJson& payload)> emit;
};

// Handles one request and answers it; never fails outward (errors go into the answer and the
// events). Runs to its end without yielding, so the paste occupies the calling thread.
void process_inject_job(const OutputServices& services, InjectionRequest request);

// Runs until the queue is closed. A job that throws is logged, its answer is dropped unsent and
// the loop goes on with the next request.
runtime::Task<void> dictation_output_task(platform::AppHandle app, runtime::Receiver<InjectionRequest> queue);

}  // namespace quillo::dictation
