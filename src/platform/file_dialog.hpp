#pragma once
// Showing a file dialog from a task: the dialog runs on the main thread, where the shell's
// dialogs live, and the task awaits its answer holding no lock and blocking no worker.
#include "platform/app_handle.hpp"
#include "platform/shell_dialogs.hpp"
#include "runtime/runtime.hpp"

namespace quillo::platform {

// The dialog's answer (cancelled should the dialog go without an answer).
runtime::Task<FileDialogAnswer> show_file_dialog(AppHandle app, FileDialogKind kind,
                                                 FileDialogOptions options);

}  // namespace quillo::platform
