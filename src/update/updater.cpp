/*
 * Finds a newer release through the configured endpoints, then downloads, verifies and starts its
 * installer. Building an updater validates the endpoints, key and current version up front, so a
 * check or download starts from parsed values. A check asks the endpoints in order until one gives
 * a usable manifest; the offer it returns carries the address and signature the download step
 * needs. The package is held in memory and reaches the disk only after its signature and signed
 * version have passed. The installer is then either run to its end in place, or started detached
 * before the program is asked to exit.
 */
#include "update/updater.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

#include "json/json.hpp"
#include "log/log.hpp"
#include "net/net.hpp"
#include "platform/paths.hpp"
#include "platform/shell_config.hpp"
#include "platform/shell_system.hpp"

namespace quillo::update {
namespace {

// The result becomes part of the manifest key, such as "linux-x86_64", so these spellings must
// match those used in the manifests.
std::string_view machine_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#else
  return "unknown";
#endif
}

// https anywhere; plain http only to this machine, at every hop (the clients below keep the rule
// for redirects).
bool is_allowed_update_url(std::string_view url) {
  const auto destination = net::http_destination(url);
  return destination && net::is_https_or_loopback(*destination);
}

// A request that failed: a redirect the rule refused says where it led, else the client's text.
std::string failure_text(const net::HttpError& error, std::string_view what) {
  // A redirect can also fail for a reason other than the address rule; the client's own text is
  // used then.
  if (error.kind == net::HttpErrorKind::redirect && error.url && !is_allowed_update_url(*error.url))
    return fmt::format("The {} redirected to an address that must use https: {}", what, *error.url);
  return error.to_string();
}

// The entry's `url` and `signature`, both texts.
std::expected<std::pair<std::string, std::string>, std::string> entry_of(const json::Json& entry,
                                                                         std::string_view where) {
  if (!entry.is_object()) return std::unexpected(fmt::format("the {} is not an object", where));
  auto url = json::require_string(entry, "url");
  if (!url) return std::unexpected(fmt::format("the {} has no `url`: {}", where, url.error()));
  auto signature = json::require_string(entry, "signature");
  if (!signature)
    return std::unexpected(fmt::format("the {} has no `signature`: {}", where, signature.error()));
  return std::pair{std::move(*url), std::move(*signature)};
}

// Writes the package as a new file only this user can read, write and run.
std::expected<std::filesystem::path, std::string> write_installer(const std::filesystem::path& dir,
                                                                  const std::string& bytes) {
  std::string pattern = (dir / "quillo-update-XXXXXX").string();
  // mkstemp replaces the X's in `pattern` with the name it chose, so from here on `pattern` is the
  // real path. It fails instead of opening a file that already exists.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0)
    return std::unexpected(fmt::format("Cannot create the installer file: {}", std::strerror(errno)));
  const auto fail = [&](std::string_view what) {
    // The message is built first because close and unlink may overwrite errno.
    const std::string message = fmt::format("Cannot {} the installer file: {}", what, std::strerror(errno));
    ::close(fd);
    ::unlink(pattern.c_str());
    return std::unexpected(message);
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    // A write may take only part of the bytes, so the loop goes on from where it stopped; an
    // interruption by a signal is simply retried.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    written += static_cast<std::size_t>(n);
  }
  // mkstemp creates the file as 0600; without the execute bit the installer could not be started.
  if (::fchmod(fd, 0700) != 0) return fail("set the mode of");
  if (::fsync(fd) != 0) return fail("flush");
  // The descriptor must be closed before the start, since Linux refuses to execute a file that is
  // open for writing. A failed close does not go through `fail`, which would close the descriptor
  // a second time.
  if (::close(fd) != 0) {
    ::unlink(pattern.c_str());
    return std::unexpected(fmt::format("Cannot close the installer file: {}", std::strerror(errno)));
  }
  return std::filesystem::path(pattern);
}

// Counts the opens of one file from its creation on. The installer's start opens its file once
// (the start itself); a script is opened again by its interpreter, and only from then on can its
// name be removed without the interpreter missing it.
class OpenWatch {
 public:
  explicit OpenWatch(const std::filesystem::path& path) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    // When no watch can be set up, the descriptor becomes -1 and the wait reports false at once,
    // so the caller leaves the file where it is.
    if (fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // Whether the file has been opened `count` times before `limit` passed.
  bool wait_for_opens(int count, std::chrono::milliseconds limit) {
    if (fd_ < 0) return false;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (opens_ < count) {
      // One read can return several events of varying length packed together, hence the alignment
      // and the walk by size below.
      alignas(inotify_event) char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          opens_ += (event->mask & IN_OPEN) != 0;
          // `len` counts the name bytes after the fixed part. A watch on a single file reports no
          // name, so the step is then just the 16-byte header.
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        continue;
      }
      // EAGAIN means that the queue is empty for now. Together with an interrupted read it leads
      // on to the poll, while other errors end the wait.
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      // Rounded up, so that 0.4 ms left becomes a 1 ms poll; rounded down it would be 0, and the
      // wait would end before the limit.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{fd_, POLLIN, 0};
      (void)::poll(&ready, 1, static_cast<int>(left.count()));
    }
    return true;
  }

 private:
  // -1 when there is no watch.
  int fd_;
  // Kept across calls, so `count` in wait_for_opens means the total since the watch was created,
  // not the opens during one call.
  int opens_ = 0;
};

// How long a started installer may take to open its own file before it is left in place.
constexpr std::chrono::seconds installer_open_limit{10};

}  // namespace

UpdaterConfig updater_config(const platform::ShellContext& context) {
  UpdaterConfig config;
  config.endpoints = context.updater_endpoints;
  config.pubkey = context.updater_pubkey;
#ifdef QUILLO_UPDATER_TEST_SETTINGS
  // Unset or empty variables leave the shell's values in place, and builds without the macro do
  // not read them at all.
  if (const char* endpoint = std::getenv("QUILLOVOICE_UPDATER_ENDPOINT"); endpoint && *endpoint)
    config.endpoints = {endpoint};
  if (const char* key = std::getenv("QUILLOVOICE_UPDATER_PUBKEY"); key && *key) config.pubkey = key;
  if (const char* in_place = std::getenv("QUILLOVOICE_UPDATER_IN_PLACE"); in_place && *in_place == '1')
    config.install_in_place = true;
#endif
  config.current_version = context.version;
  config.target = fmt::format("linux-{}", machine_arch());
  config.package_kind = "sh";
  return config;
}

std::expected<std::optional<OfferedUpdate>, std::string> read_manifest(std::string_view body,
                                                                       const Version& current,
                                                                       const std::vector<std::string>& keys) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return std::unexpected(fmt::format("Invalid update manifest: {}", parsed.error()));
  const json::Json& manifest = *parsed;
  if (!manifest.is_object())
    return std::unexpected(std::string("Invalid update manifest: not a JSON object"));
  auto version_text = json::require_string(manifest, "version");
  if (!version_text) return std::unexpected(fmt::format("Invalid update manifest: {}", version_text.error()));
  auto version = parse_version(*version_text);
  if (!version) return std::unexpected(fmt::format("Invalid update manifest: {}", version.error()));
  auto notes = json::optional_string(manifest, "notes");
  auto date = json::optional_string(manifest, "pub_date");
  if (!notes || !date)
    return std::unexpected(fmt::format("Invalid update manifest: {}", (!notes ? notes : date).error()));

  // Equal counts as nothing new. This comes before the entry is looked at, so a broken entry in a
  // release that is not newer is no error.
  if (compare_versions(*version, current) <= 0) return std::nullopt;

  std::expected<std::pair<std::string, std::string>, std::string> entry =
      std::unexpected(std::string("no entry"));
  if (auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
    if (!platforms->is_object())
      return std::unexpected(std::string("Invalid update manifest: `platforms` is not an object"));
    auto found = platforms->end();
    // The first key present decides. If its entry is malformed, the manifest is refused instead of
    // trying the next key.
    for (const std::string& key : keys) {
      if (found = platforms->find(key); found != platforms->end()) {
        entry = entry_of(*found, fmt::format("platform entry \"{}\"", key));
        break;
      }
    }
    if (found == platforms->end()) {
      // A release that leaves this platform out offers it nothing.
      return std::nullopt;
    }
  } else {
    // A manifest without `platforms` carries `url` and `signature` at its top level and is taken
    // to apply to this machine.
    entry = entry_of(manifest, "manifest");
  }
  if (!entry) return std::unexpected(fmt::format("Invalid update manifest: {}", entry.error()));
  OfferedUpdate offered;
  std::string shown = *version_text;
  // Drops one leading v, so "v1.2.0" is offered as "1.2.0"; the log lines that show a version put
  // their own v in front.
  if (!shown.empty() && (shown[0] == 'v' || shown[0] == 'V')) shown.erase(0, 1);
  offered.version = std::move(shown);
  offered.notes = std::move(*notes);
  offered.pub_date = std::move(*date);
  offered.url = std::move(entry->first);
  offered.signature = std::move(entry->second);
  return offered;
}

// Call this only after verify_minisign has accepted the signature. The manifest's version is not
// covered by it, but the one in the trusted comment is, so this ties the offer to the package that
// was signed.
std::expected<void, std::string> check_signed_version(const MinisignSignature& signature,
                                                      std::string_view offered_version) {
  const auto named = trusted_comment_fields(signature.trusted_comment, "version");
  if (named.empty())
    return std::unexpected(fmt::format(
        "The update package's signature names no version (the manifest offers {})", offered_version));
  const auto offered = parse_version(offered_version);
  // Every version named must equal the offered one: with 1.0.32 offered, a comment naming 1.0.32
  // and 1.0.31 is refused at the second. Parsed versions are compared, not texts, and one that
  // cannot be parsed is refused too.
  for (std::string_view version : named) {
    const auto parsed = parse_version(version);
    if (!offered || !parsed || compare_versions(*parsed, *offered) != 0)
      return std::unexpected(
          fmt::format("The update package is signed for version {}, not {}", version, offered_version));
  }
  return {};
}

std::expected<Updater, std::string> Updater::build(UpdaterConfig config) {
  if (config.endpoints.empty()) return std::unexpected(std::string("The updater has no endpoint configured"));
  // One bad endpoint refuses the whole configuration, even if others are valid.
  for (const std::string& endpoint : config.endpoints) {
    if (auto destination = net::http_destination(endpoint); !destination)
      return std::unexpected(fmt::format("The update endpoint is not a valid URL ({}): {}",
                                         destination.error(), log::url_without_query(endpoint)));
    if (!is_allowed_update_url(endpoint))
      return std::unexpected(
          fmt::format("The update endpoint must use https: {}", log::url_without_query(endpoint)));
  }
  if (config.pubkey.empty()) return std::unexpected(std::string("The updater has no public key configured"));
  auto key = parse_minisign_key(config.pubkey);
  if (!key) return std::unexpected(key.error());
  auto current = parse_version(config.current_version);
  if (!current) return std::unexpected(current.error());
  Updater updater;
  updater.key_ = *key;
  updater.current_ = std::move(*current);
  // The order matters, because read_manifest takes the first key it finds: for target
  // "linux-x86_64" and kind "sh", "linux-x86_64-sh" is looked up before "linux-x86_64".
  if (config.package_kind) updater.keys_.push_back(fmt::format("{}-{}", config.target, *config.package_kind));
  updater.keys_.push_back(config.target);
  // Moved last, as the lines above still read from `config`.
  updater.config_ = std::move(config);
  return updater;
}

// The coroutine reads this object's members after each await, so the Updater must outlive the
// task. The first endpoint with a usable answer ends the search, even when that answer is that
// there is nothing newer.
runtime::Task<std::expected<std::optional<OfferedUpdate>, std::string>> Updater::check() const {
  auto client = net::HttpClient::build({.timeout = config_.manifest_timeout,
                                        .tls = {config_.extra_root_pem},
                                        .plain_http_only_to_loopback = true});
  if (!client) co_return std::unexpected(client.error());
  std::string last_error;
  for (const std::string& endpoint : config_.endpoints) {
    auto response = co_await client->send(net::Request::get(endpoint).header("Accept", "application/json"));
    if (!response) {
      last_error = failure_text(response.error(), "update endpoint");
      continue;
    }
    // Tested before is_success because 204 is a success status without a body, which would
    // otherwise fail as an invalid manifest.
    if (response->status == 204) co_return std::nullopt;
    if (!response->is_success()) {
      last_error =
          fmt::format("Update endpoint answered with status: `{}`", net::status_text(response->status));
      continue;
    }
    auto body = response->text();
    if (!body) {
      last_error = body.error().to_string();
      continue;
    }
    auto offered = read_manifest(*body, current_, keys_);
    if (!offered) {
      last_error = offered.error();
      continue;
    }
    co_return std::move(*offered);
  }
  // build() refuses an empty endpoint list, so at least one endpoint has failed by now. Only the
  // last one's reason is reported.
  co_return std::unexpected(std::move(last_error));
}

runtime::Task<std::expected<Installed, std::string>> Updater::download_and_install(
    OfferedUpdate update, Progress on_chunk, Finished on_finished) const {
  // The signature is read first: a damaged one fails before anything is fetched.
  auto signature = parse_minisign_signature(update.signature);
  if (!signature) co_return std::unexpected(signature.error());
  if (auto destination = net::http_destination(update.url); !destination)
    co_return std::unexpected(fmt::format("The update package address is not a valid URL ({}): {}",
                                          destination.error(), log::url_without_query(update.url)));
  // The address comes from the manifest, not from the configuration build() has checked, so the
  // same rule is applied to it here.
  if (!is_allowed_update_url(update.url))
    co_return std::unexpected(
        fmt::format("The update package address must use https: {}", log::url_without_query(update.url)));
  auto client = net::HttpClient::build({.timeout = config_.download_timeout,
                                        .tls = {config_.extra_root_pem},
                                        .plain_http_only_to_loopback = true});
  if (!client) co_return std::unexpected(client.error());
  auto response =
      co_await client->send(net::Request::get(update.url).header("Accept", "application/octet-stream"));
  if (!response) co_return std::unexpected(failure_text(response.error(), "update package address"));
  if (!response->is_success())
    co_return std::unexpected(
        fmt::format("Download request failed with status: `{}`", net::status_text(response->status)));
  auto body = response->text();
  if (!body) co_return std::unexpected(body.error().to_string());
  // The body is already complete, so the progress callback runs once with the full size instead of
  // once per piece.
  if (on_chunk) {
    std::optional<std::uint64_t> total;
    if (auto length = response->header("Content-Length")) {
      std::uint64_t n = 0;
      // The header counts only if all of it is a number that fits: "1024" gives a total, while
      // "1024x" or a value beyond 64 bits leaves it empty.
      const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      if (ec == std::errc() && end == length->data() + length->size()) total = n;
    }
    on_chunk(body->size(), total);
  }
  if (on_finished) on_finished();

  // Verifying a large package takes a while: it runs on the blocking pool with the write.
  auto job = [config = config_, key = key_, signature = std::move(*signature), bytes = std::move(*body),
              version = update.version]() -> std::expected<void, std::string> {
    // The job owns copies of what it needs and touches nothing of the Updater. Until this check
    // and the next have passed, nothing is written to disk.
    if (auto verified = verify_minisign(key, signature, bytes); !verified)
      return std::unexpected(verified.error());
    // The trusted comment is only worth reading once its global signature has been checked.
    if (auto matches = check_signed_version(signature, version); !matches)
      return std::unexpected(matches.error());
    auto dir = config.installer_dir ? config.installer_dir() : platform::temp_dir();
    if (!dir) return std::unexpected(dir.error());
    auto path = write_installer(*dir, bytes);
    if (!path) return std::unexpected(path.error());
    platform::ProcessRequest request;
    request.program = path->string();
    request.working_dir = *dir;
    if (!config.own_executable.empty())
      request.environment.emplace_back("QUILLOVOICE_EXECUTABLE", config.own_executable);
    request.no_window = true;
    auto runner = config.processes ? config.processes : platform::processes();
    std::error_code ignored;
    if (config.install_in_place) {
      // This waits for the installer to end, since its exit status is needed; the file can
      // therefore be removed straight away, whatever the outcome.
      auto ran = runner->run(request);
      std::filesystem::remove(*path, ignored);
      if (!ran) return std::unexpected(fmt::format("Cannot start the installer: {}", ran.error()));
      if (ran->exit_code != 0)
        return std::unexpected(fmt::format("The installer failed with exit status {}", ran->exit_code));
      return {};
    }
    // Created after the file has been written and before the installer starts, so the writer's own
    // open is not counted and the installer's first is not missed. A package starting with "#!"
    // needs two opens, by the system and by its interpreter; others need one.
    OpenWatch watch(*path);
    if (auto started = runner->spawn_detached(request); !started) {
      std::filesystem::remove(*path, ignored);
      return std::unexpected(fmt::format("Cannot start the installer: {}", started.error()));
    }
    // Nothing else needs the file once the installer holds it: it is not left in the folder.
    if (watch.wait_for_opens(bytes.starts_with("#!") ? 2 : 1, installer_open_limit))
      std::filesystem::remove(*path, ignored);
    // Also reached when the wait timed out: the installer has been started, so this is still a
    // success, and the file just stays in the folder.
    return {};
  };
  auto started = co_await runtime::Runtime::current()->spawn_blocking(std::move(job));
  if (!started) co_return std::unexpected(started.error());
  // With no way to end the program, a detached start is reported like an installation in place,
  // and the restart is left to the caller.
  if (config_.install_in_place || !config_.end_program) co_return Installed::restart_needed;
  // Called only once the installer has started; a failure before this point leaves the program
  // running.
  config_.end_program();
  co_return Installed::program_ending;
}

}  // namespace quillo::update
