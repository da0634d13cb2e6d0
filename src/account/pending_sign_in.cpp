#include "account/pending_sign_in.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#include <openssl/crypto.h>

#include <fmt/core.h>

#include "account/digest.hpp"
#include "json/json.hpp"
#include "json/read_options.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"

namespace quillo::account {
namespace {

std::mutex clock_mutex;
WallClock test_clock;
// The file is read, changed and written by one call at a time within the process.
std::mutex file_mutex;
// Far more attempts than ten minutes of sign-in starts make: a larger file is not read into
// memory and holds none.
constexpr std::uintmax_t max_pending_file_bytes = 64 * 1024;

std::chrono::system_clock::time_point wall_now() {
  std::lock_guard lock(clock_mutex);
  return test_clock ? test_clock() : std::chrono::system_clock::now();
}

std::int64_t to_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string digest_hex(std::string_view state) { return sha256_hex(state); }

struct Entry {
  std::string digest;  // empty for a state-less attempt
  std::int64_t expires_at_ms = 0;
};

std::expected<std::filesystem::path, std::string> pending_path() {
  auto dir = platform::app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "oauth_pending.json";
}

// The entries that have not expired; a missing or unreadable file holds none.
std::vector<Entry> live_entries(const std::filesystem::path& path) {
  std::vector<Entry> entries;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return entries;
  auto text = platform::read_file(path, max_pending_file_bytes);
  if (!text) return entries;
  auto value = json::parse_strict(*text, json::secret_file_options);
  if (!value || !value->is_array()) return entries;
  const std::int64_t now = to_ms(wall_now());
  for (const auto& item : *value) {
    if (!item.is_object()) continue;
    auto digest = item.find("stateDigest");
    auto stateless = item.find("stateless");
    auto expires = item.find("expiresAt");
    const bool has_digest =
        digest != item.end() && digest->is_string() && !digest->get<std::string>().empty();
    const bool is_stateless = stateless != item.end() && stateless->is_boolean() && stateless->get<bool>();
    if (has_digest == is_stateless || expires == item.end() || !expires->is_number_integer()) continue;
    const auto at = expires->get<std::int64_t>();
    if (at > now) entries.push_back({has_digest ? digest->get<std::string>() : std::string(), at});
  }
  return entries;
}

std::expected<void, std::string> write_entries(const std::filesystem::path& path,
                                               const std::vector<Entry>& entries) {
  json::OrderedJson array = json::OrderedJson::array();
  for (const Entry& e : entries) {
    if (e.digest.empty()) {
      array.push_back({{"stateless", true}, {"expiresAt", e.expires_at_ms}});
    } else {
      array.push_back({{"stateDigest", e.digest}, {"expiresAt", e.expires_at_ms}});
    }
  }
  return platform::write_file_atomic(path, json::dump_compact(array));
}

}  // namespace

void set_wall_clock_for_testing(WallClock clock) {
  std::lock_guard lock(clock_mutex);
  test_clock = std::move(clock);
}

std::expected<void, std::string> add_pending_sign_in(std::string_view state) {
  std::lock_guard lock(file_mutex);
  auto path = pending_path();
  if (!path) return std::unexpected(path.error());
  auto entries = live_entries(*path);
  entries.push_back(
      {state.empty() ? std::string() : digest_hex(state), to_ms(wall_now() + pending_sign_in_lifetime)});
  return write_entries(*path, entries);
}

namespace {

// Under file_mutex. With `spend`, the matching attempt is removed from the file: a state-less
// one, or every one recorded with the state.
PendingMatch match_locked(std::string_view state, bool spend) {
  auto path = pending_path();
  if (!path) return PendingMatch::none_pending;
  auto entries = live_entries(*path);
  if (entries.empty()) return PendingMatch::none_pending;
  std::vector<Entry> left;
  if (state.empty()) {
    const auto stateless =
        std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.digest.empty(); });
    if (stateless == entries.end()) return PendingMatch::mismatch;
    entries.erase(stateless);
    left = std::move(entries);
  } else {
    const std::string wanted = digest_hex(state);
    for (Entry& e : entries) {
      // Every entry is compared, in constant time each, whatever matched before.
      const bool same = e.digest.size() == wanted.size() &&
                        CRYPTO_memcmp(e.digest.data(), wanted.data(), wanted.size()) == 0;
      if (!same) left.push_back(std::move(e));
    }
    if (left.size() == entries.size()) return PendingMatch::mismatch;
  }
  if (spend) {
    // Not spent unless the file says so: a second callback must find it gone.
    if (auto written = write_entries(*path, left); !written) {
      log::warn(log::target::lib, "Could not record the spent browser sign-in: {}", written.error());
      return PendingMatch::mismatch;
    }
  }
  return PendingMatch::matches;
}

}  // namespace

PendingMatch match_pending_sign_in(std::string_view state) {
  std::lock_guard lock(file_mutex);
  return match_locked(state, false);
}

PendingMatch accept_pending_sign_in(std::string_view state) {
  std::lock_guard lock(file_mutex);
  return match_locked(state, true);
}

void clear_pending_sign_ins() {
  std::lock_guard lock(file_mutex);
  auto path = pending_path();
  if (!path) return;
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  if (ec) log::warn(log::target::lib, "Could not clear the pending browser sign-ins: {}", ec.message());
}

}  // namespace quillo::account
