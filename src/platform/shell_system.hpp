#pragma once
// What the shell tells of the system and does for the program beside its windows: the
// operating-system information, the updater and crash-report forwarding.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "json/json_fwd.hpp"

namespace quillo::platform {

struct OsInfo {
  std::string family;   // "windows", "linux", ...
  std::string version;  // "major.minor.build" as the system reports it, or "" when unknown
  std::string arch;     // "x86_64", "aarch64", ...
};

struct UpdateInfo {
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
};

// Checks the update endpoint of the shell configuration and installs packages that verify against
// the configured public key. Blocking calls: callers run them off the run time's workers.
class Updater {
 public:
  virtual ~Updater() = default;
  // An update newer than the running version, or none.
  virtual std::expected<std::optional<UpdateInfo>, std::string> check() = 0;
  // Downloads, verifies and installs; `progress` gets (bytes so far, total when known).
  virtual std::expected<void, std::string> download_and_install(
      const UpdateInfo& update,
      const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& progress) = 0;
};

// Where the pages' crash-report script sends its reports: the program's crash-report client.
class CrashReportSink {
 public:
  virtual ~CrashReportSink() = default;
  // One envelope as the page's script made it (the wire text of the crash-report service).
  virtual void forward_envelope(std::string envelope) = 0;
  // One breadcrumb, a JSON object.
  virtual void add_breadcrumb(const json::OrderedJson& breadcrumb) = 0;
};

}  // namespace quillo::platform
