#include <mutex>

#include "platform/clipboard.hpp"
#include "platform/headless/clipboard_stand_in.hpp"
#include "platform/headless/keys_stand_in.hpp"
#include "platform/keys.hpp"

namespace quillo::platform {

namespace {
std::mutex input_mutex;
std::shared_ptr<Clipboard> installed_clipboard;
std::shared_ptr<KeySimulator> installed_keys;
}  // namespace

std::shared_ptr<Clipboard> clipboard() {
  std::lock_guard lock(input_mutex);
  if (!installed_clipboard) installed_clipboard = headless::make_clipboard_stand_in();
  return installed_clipboard;
}

void set_clipboard(std::shared_ptr<Clipboard> clipboard) {
  std::lock_guard lock(input_mutex);
  installed_clipboard = std::move(clipboard);
}

std::shared_ptr<KeySimulator> key_simulator() {
  std::lock_guard lock(input_mutex);
  if (!installed_keys) installed_keys = headless::make_key_simulator_stand_in();
  return installed_keys;
}

void set_key_simulator(std::shared_ptr<KeySimulator> keys) {
  std::lock_guard lock(input_mutex);
  installed_keys = std::move(keys);
}

}  // namespace quillo::platform
