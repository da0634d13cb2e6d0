#pragma once
// The updater: finds a newer signed release through the update manifest, downloads its package,
// verifies the package's minisign signature against the configured public key and starts it.
//
// The manifest is a JSON object with `version` (semantic version, required), optional `notes`
// and `pub_date`, and either `platforms` (entries keyed "{os}-{arch}-{kind}" or "{os}-{arch}",
// each with `url` and `signature`) or `url` and `signature` at its top level. The signature is
// the minisign signature file, base64-encoded. An endpoint answering 204 offers no update.
//
// On this system the package is its own installer: it is written, mode 0700, to the private
// temporary folder and started detached with the running program's path in
// QUILLOVOICE_EXECUTABLE (so it can start the program again); its file is removed once the
// installer has opened it, and then the program ends.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/processes.hpp"
#include "runtime/runtime.hpp"
#include "update/minisign.hpp"
#include "update/version.hpp"

namespace quillo::platform {
struct ShellContext;
}

namespace quillo::update {

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // tried in order; the first answer that is not a failure counts
  std::string pubkey;                  // minisign public key (base64 of the key file)
  std::string current_version;
  std::string target;                       // "{os}-{arch}", e.g. "linux-x86_64"
  std::optional<std::string> package_kind;  // the kind this program was installed from
  std::chrono::milliseconds manifest_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds download_timeout{std::chrono::minutes(10)};
  // Extra trusted TLS roots (tests).
  std::vector<std::string> extra_root_pem;
  // Starting the installer: the process runner (none: the system's), the folder it is written
  // to (none: platform::temp_dir()), the program's own path handed to it, and what ends the
  // program once it has started (none: nothing ends).
  std::shared_ptr<platform::Processes> processes;
  std::function<std::expected<std::filesystem::path, std::string>()> installer_dir;
  std::string own_executable;
  std::function<void()> end_program;
  // The installer runs to its end instead and the program goes on, to start again as the new
  // version (download_and_install answers restart_needed). Tests only: QUILLOVOICE_UPDATER_IN_PLACE.
  bool install_in_place = false;
};

// The facility's configuration from the shell's: endpoints, public key, version, and this
// machine's target and package kind ("sh", the self-installing script).
UpdaterConfig updater_config(const platform::ShellContext& context);

struct OfferedUpdate {
  std::string version;  // without a leading "v"
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

// What a finished installation left: the program is ending (the installer took over), or the
// package is installed and the program goes on and should restart itself.
enum class Installed { program_ending, restart_needed };

// Reads a manifest text; nullopt when its version is not newer than `current`.
std::expected<std::optional<OfferedUpdate>, std::string> read_manifest(std::string_view body,
                                                                       const Version& current,
                                                                       const std::vector<std::string>& keys);

// A verified package's signed trusted comment must name the version the manifest offers
// ("version:1.0.32"), so an older package signed with the same key cannot be offered as a newer
// release.
std::expected<void, std::string> check_signed_version(const MinisignSignature& signature,
                                                      std::string_view offered_version);

class Updater {
 public:
  // Fails with a text when the configuration cannot be used (no endpoint, an endpoint that is
  // not https (http only to this machine), no or a damaged public key, a damaged version).
  static std::expected<Updater, std::string> build(UpdaterConfig config);

  // Fetches the manifest (Accept: application/json): an offered update, none, or an error text.
  runtime::Task<std::expected<std::optional<OfferedUpdate>, std::string>> check() const;

  using Progress = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;
  using Finished = std::function<void()>;
  // Downloads the package (Accept: application/octet-stream), verifies it, writes and starts the
  // installer. Nothing is written when the download or the verification fails.
  runtime::Task<std::expected<Installed, std::string>> download_and_install(OfferedUpdate update,
                                                                            Progress on_chunk = {},
                                                                            Finished on_finished = {}) const;

  // The manifest keys looked up, in order.
  const std::vector<std::string>& platform_keys() const { return keys_; }

 private:
  UpdaterConfig config_;
  MinisignKey key_;
  Version current_;
  std::vector<std::string> keys_;
};

}  // namespace quillo::update
