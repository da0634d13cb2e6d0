#include "releases.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/core.h>

#include "json/json.hpp"
#include "support/minisign_tool.hpp"
#include "update/minisign.hpp"

namespace dev_services {

std::optional<Release> serve_release(quillo::test::WebDouble& web) {
  std::string folder_template =
      (std::filesystem::temp_directory_path() / "quillo-dev-release-XXXXXX").string();
  if (::mkdtemp(folder_template.data()) == nullptr) {
    std::printf("releases: no folder for the update key: %s\n", std::strerror(errno));
    return std::nullopt;
  }
  const std::filesystem::path folder = folder_template;
  // The folder, with the key made in it, goes again unless the release is served.
  struct Unserved {
    const std::filesystem::path& folder;
    bool served = false;
    ~Unserved() {
      std::error_code ignored;
      if (!served) std::filesystem::remove_all(folder, ignored);
    }
  } unserved{folder};
  auto tool = quillo::test::MinisignTool::generate(folder);
  if (!tool) {
    std::printf("releases: no update offered (%s)\n", tool.error().c_str());
    return std::nullopt;
  }
  Release release;
  release.folder = folder.string();
  const char* marker = std::getenv("QUILLO_DEV_UPDATE_MARKER");
  release.marker = marker && *marker ? marker : (folder / "installed").string();
  release.marker_content = "Quillo Voice 1.0.32 installed\n";
  // The marker path is quoted for the shell: single quotes, each inner one closed and escaped.
  std::string quoted = "'";
  for (char c : release.marker) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  // Written beside the marker and renamed, so a reader never sees half of it.
  std::string part = quoted;
  part.insert(part.size() - 1, ".part");
  const std::string package = fmt::format(
      "#!/bin/sh\n# Quillo Voice 1.0.32 (dev-services test installer)\n"
      "printf 'Quillo Voice 1.0.32 installed\\n' > {} && mv {} {}\n",
      part, part, quoted);
  // The signed trusted comment names the release's version: the updater refuses a package
  // offered under any other.
  auto signature = tool->sign(package, "timestamp:1797000000\tfile:quillo-update.sh\tversion:1.0.32");
  if (!signature) {
    std::printf("releases: no update offered (%s)\n", signature.error().c_str());
    return std::nullopt;
  }
  release.pubkey = quillo::update::encode_base64(tool->public_key_file());
  release.endpoint = web.base_url() + "/releases/latest.json";

  quillo::json::OrderedJson manifest;
  manifest["version"] = "1.0.32";
  manifest["notes"] = "A test release made by dev-services.";
  manifest["pub_date"] = "2026-12-01T00:00:00Z";
  manifest["platforms"]["linux-x86_64"] = {{"url", web.base_url() + "/releases/quillo-update.sh"},
                                           {"signature", quillo::update::encode_base64(*signature)}};
  unserved.served = true;
  web.script("GET", "/releases/latest.json",
             quillo::test::Answer::json(200, quillo::json::dump_compact(manifest)));
  web.script(
      "GET", "/releases/quillo-update.sh",
      quillo::test::Answer::text(200, package).with_header("Content-Type", "application/octet-stream"));
  return release;
}

}  // namespace dev_services
