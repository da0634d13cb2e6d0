#include "account/pending_sign_in.hpp"

#include <mutex>
#include <system_error>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <fmt/core.h>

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

std::chrono::system_clock::time_point wall_now() {
  std::lock_guard lock(clock_mutex);
  return test_clock ? test_clock() : std::chrono::system_clock::now();
}

std::int64_t to_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string digest_hex(std::string_view state) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(state.data()), state.size(), digest);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

struct Entry {
  std::string digest;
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
  auto text = platform::read_file(path);
  if (!text) return entries;
  auto value = json::parse_strict(*text, json::secret_file_options);
  if (!value || !value->is_array()) return entries;
  const std::int64_t now = to_ms(wall_now());
  for (const auto& item : *value) {
    if (!item.is_object()) continue;
    auto digest = item.find("stateDigest");
    auto expires = item.find("expiresAt");
    if (digest == item.end() || !digest->is_string() || expires == item.end() ||
        !expires->is_number_integer())
      continue;
    const auto at = expires->get<std::int64_t>();
    if (at > now) entries.push_back({digest->get<std::string>(), at});
  }
  return entries;
}

std::expected<void, std::string> write_entries(const std::filesystem::path& path,
                                               const std::vector<Entry>& entries) {
  json::OrderedJson array = json::OrderedJson::array();
  for (const Entry& e : entries) array.push_back({{"stateDigest", e.digest}, {"expiresAt", e.expires_at_ms}});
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
  entries.push_back({digest_hex(state), to_ms(wall_now() + pending_sign_in_lifetime)});
  return write_entries(*path, entries);
}

PendingMatch match_pending_sign_in(std::string_view state) {
  std::lock_guard lock(file_mutex);
  auto path = pending_path();
  if (!path) return PendingMatch::none_pending;
  const auto entries = live_entries(*path);
  if (entries.empty()) return PendingMatch::none_pending;
  const std::string wanted = digest_hex(state);
  bool found = false;
  for (const Entry& e : entries) {
    // Every entry is compared, in constant time each, whatever matched before.
    if (e.digest.size() == wanted.size() && CRYPTO_memcmp(e.digest.data(), wanted.data(), wanted.size()) == 0)
      found = true;
  }
  return found ? PendingMatch::matches : PendingMatch::mismatch;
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
