#pragma once
// Stand-in of the system clipboard where this build has no clipboard backend: a clipboard of
// this process only, with text and a sequence number.
#include <memory>

#include "platform/clipboard.hpp"

namespace quillo::platform::headless {

std::shared_ptr<Clipboard> make_clipboard_stand_in();

}  // namespace quillo::platform::headless
