#include <mutex>

#include "platform/clipboard.hpp"
#include "platform/keys.hpp"

namespace quillo::platform {

namespace {
std::mutex input_mutex;
std::shared_ptr<Clipboard> installed_clipboard;
std::shared_ptr<KeySimulator> installed_keys;
}  // namespace

std::shared_ptr<Clipboard> clipboard() {
  std::lock_guard lock(input_mutex);
  if (!installed_clipboard) installed_clipboard = make_system_clipboard();
  return installed_clipboard;
}

void set_clipboard(std::shared_ptr<Clipboard> clipboard) {
  std::lock_guard lock(input_mutex);
  installed_clipboard = std::move(clipboard);
}

std::shared_ptr<KeySimulator> key_simulator() {
  std::lock_guard lock(input_mutex);
  if (!installed_keys) installed_keys = make_system_key_simulator();
  return installed_keys;
}

void set_key_simulator(std::shared_ptr<KeySimulator> keys) {
  std::lock_guard lock(input_mutex);
  installed_keys = std::move(keys);
}

}  // namespace quillo::platform
