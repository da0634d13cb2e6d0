#pragma once
// The update release that dev-services offers: /releases/latest.json names version 1.0.32 for
// linux-x86_64, and /releases/quillo-update.sh is its package, a shell-script installer made at
// start that writes a marker file, signed with a minisign key generated at start.
#include <optional>
#include <string>

#include "support/web_double.hpp"

namespace dev_services {

struct Release {
  std::string endpoint;        // the manifest's address
  std::string pubkey;          // the key as the updater setting takes it (base64 of the key file)
  std::string marker;          // the file the installer writes
  std::string marker_content;  // what it writes there
  std::string folder;          // the key, the package and (by default) the marker: removed at the end
};

// Serves the release on `web`; nullopt (with the reason printed) when no key can be made.
std::optional<Release> serve_release(quillo::test::WebDouble& web);

}  // namespace dev_services
