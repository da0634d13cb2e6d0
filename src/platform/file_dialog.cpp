/*
 * Posts the dialog to the main thread and suspends the calling task on a one-shot channel until
 * the posted closure sends back the choice.
 */
#include "platform/file_dialog.hpp"
#include "platform/shell.hpp"

#include <memory>
#include <utility>

namespace quillo::platform {

runtime::Task<FileDialogAnswer> show_file_dialog(AppHandle app, FileDialogKind kind,
                                                 FileDialogOptions options) {
  auto [reply, answer] = runtime::oneshot<FileDialogAnswer>();
  // The main-thread queue takes copyable work; the one-shot's sending end is move-only.
  auto sender = std::make_shared<runtime::OneshotSender<FileDialogAnswer>>(std::move(reply));
  // The closure owns its captures, since it runs later and on another thread than this coroutine.
  auto show = [app, kind, options = std::move(options), sender] {
    FileDialogAnswer chosen =
        kind == FileDialogKind::open ? app->open_file_dialog(options) : app->save_file_dialog(options);
    // Sending uses up the one-shot, and a failed delivery is deliberately ignored.
    [[maybe_unused]] const bool delivered = std::move(*sender).send(std::move(chosen));
  };
  app->run_on_main_thread(std::move(show));
  auto chosen = co_await answer.wait();
  co_return chosen ? std::move(*chosen) : FileDialogAnswer::cancelled();
}

}  // namespace quillo::platform
