// The end of a background session: the speech connection closed and the slot released.
#include "dictation/bg_session.hpp"
#include "dictation/bg_session_parts.hpp"
#include "dictation/engine.hpp"
#include "log/log.hpp"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillo::dictation::detail {

using namespace std::chrono_literals;

runtime::Task<void> transcribe_and_finish(platform::AppHandle app, DictationSession& session,
                                          std::string window_title, StreamedSession run,
                                          runtime::RandomSource random) {
  TranscribedSession transcribed = co_await transcribe(app, session, window_title, run, std::move(random));
  (void)transcribed;
  stt::SttConnection& connection = *run.connection;
  (void)std::move(connection.close_signal).send();
  auto join_both = [](runtime::TaskHandle<void>* a, runtime::TaskHandle<void>* b) -> runtime::Task<void> {
    (void)co_await a->join();
    (void)co_await b->join();
  };
  auto joined = co_await runtime::timeout(2s, join_both(&connection.sender_task, &connection.receiver_task));
  if (joined) {
    log::info(log_target, "{} WS tasks closed gracefully", run.prefix);
  } else {
    log::warn(log_target, "{} WS tasks didn't close in 2s, aborting", run.prefix);
    connection.sender_task.abort();
    connection.receiver_task.abort();
  }
}

}  // namespace quillo::dictation::detail
