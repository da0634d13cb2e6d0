#include "platform/headless/os_info.hpp"

#include <sys/utsname.h>

namespace quillo::platform::headless {

OsInfo uname_os_info() {
  OsInfo info{"linux", "", ""};
  struct utsname name {};
  if (::uname(&name) != 0) return info;
  info.arch = name.machine;
  // "6.1.0-18-amd64" -> "6.1.0": the leading run of digits and dots, without a trailing dot.
  std::string_view release = name.release;
  std::size_t end = 0;
  while (end < release.size() && ((release[end] >= '0' && release[end] <= '9') || release[end] == '.')) ++end;
  std::string version(release.substr(0, end));
  while (!version.empty() && version.back() == '.') version.pop_back();
  info.version = version;
  return info;
}

}  // namespace quillo::platform::headless
