/*
 * Records the names of variables this process added to its own environment and leaves them out of
 * the copy made for other programs; one mutex covers both the list and the walk over environ.
 */
#include "platform/posix/own_environment.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>

extern char** environ;

namespace quillo::platform::posix {
namespace {

std::mutex own_mutex;
std::vector<std::string> own_names;  // under own_mutex

}  // namespace

void set_own_environment(const std::string& name, const std::string& value) {
  std::lock_guard lock(own_mutex);
  if (std::getenv(name.c_str()) != nullptr) return;
  if (::setenv(name.c_str(), value.c_str(), 0) == 0) own_names.push_back(name);
}

std::vector<std::string> inherited_environment() {
  std::lock_guard lock(own_mutex);
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view item(*entry);
    // An entry without '=' counts as a name as a whole, since substr then gets npos.
    const std::string_view name = item.substr(0, item.find('='));
    bool own = false;
    for (const auto& set_name : own_names) {
      if (set_name == name) own = true;
    }
    if (!own) out.emplace_back(item);
  }
  return out;
}

}  // namespace quillo::platform::posix
