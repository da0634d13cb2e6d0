#pragma once
// Stand-in for the dictation output worker, the insertion queue's only reader: it acknowledges
// every request without inserting anything, so a session never waits for an answer that cannot
// come. Text insertion comes with the dictation engine.
#include "dictation/types.hpp"
#include "platform/shell.hpp"
#include "runtime/runtime.hpp"

namespace quillo::dictation {

// Runs until every sending end of the queue is gone.
runtime::Task<void> dictation_output_task(platform::AppHandle app, runtime::Receiver<InjectionRequest> queue);

}  // namespace quillo::dictation
