/*
 * Takes requests off the insertion queue one after another, suspending while it is empty, and
 * warns in the log about each text left out.
 */
#include "dictation/output_stub.hpp"

#include "log/log.hpp"

namespace quillo::dictation {

runtime::Task<void> dictation_output_task(platform::AppHandle, runtime::Receiver<InjectionRequest> queue) {
  while (auto request = co_await queue.recv()) {
    // The dictated text itself is not logged.
    log::warn(log::target::lib, "Text insertion is not built yet; the text of session {} was not inserted",
              request->session_id);
    std::move(request->ack).send();
  }
}

}  // namespace quillo::dictation
