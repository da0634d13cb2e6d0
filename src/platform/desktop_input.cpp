/*
 * Keeps the program-wide clipboard and key simulator in two independent slots, so replacing one
 * leaves the other as it was.
 */
#include "platform/clipboard.hpp"
#include "platform/installed.hpp"
#include "platform/keys.hpp"

namespace quillo::platform {

namespace {
// constinit rules out run-time initialisation, so static constructors elsewhere can use the slot.
constinit Installed<Clipboard> installed_clipboard{make_system_clipboard};
constinit Installed<KeySimulator> installed_keys{make_system_key_simulator};
}  // namespace

std::shared_ptr<Clipboard> clipboard() { return installed_clipboard.get(); }

void set_clipboard(std::shared_ptr<Clipboard> clipboard) { installed_clipboard.set(std::move(clipboard)); }

std::shared_ptr<KeySimulator> key_simulator() { return installed_keys.get(); }

void set_key_simulator(std::shared_ptr<KeySimulator> keys) { installed_keys.set(std::move(keys)); }

}  // namespace quillo::platform
