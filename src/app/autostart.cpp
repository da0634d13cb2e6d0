/*
 * Keeps start at login in two places, the registry values and the desktop's own entry, and
 * registers the URL scheme. The Run value is built from the running program's resolved path, and
 * the checks build it again and compare, so a program that has moved reads as off or stale. The
 * functions that take a registry work on that one alone; the AppHandle overloads at the end use
 * the system registry and join both places.
 */
#include "app/autostart.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/core.h>

#include "log/log.hpp"
#include "platform/shell.hpp"
#include "text/text.hpp"

namespace quillo::app {
namespace {

constexpr std::string_view verbatim_unc_prefix = "\\\\?\\UNC\\";
constexpr std::string_view verbatim_prefix = "\\\\?\\";

// Seconds from the Windows file-time epoch (1601-01-01) to the Unix epoch.
constexpr std::uint64_t file_time_epoch_offset_seconds = 11'644'473'600;

// "\\?\UNC\server\share" -> "\\server\share"; "\\?\C:\x" -> "C:\x".
std::string strip_verbatim_prefix(std::string_view path) {
  // The longer prefix is tested first because it begins with the shorter one: the other order
  // would turn "\\?\UNC\server\share" into "UNC\server\share", which is no network path.
  if (path.starts_with(verbatim_unc_prefix))
    return "\\\\" + std::string(path.substr(verbatim_unc_prefix.size()));
  if (path.starts_with(verbatim_prefix)) return std::string(path.substr(verbatim_prefix.size()));
  return std::string(path);
}

// "C:\..." and the like.
bool is_drive_path(std::string_view path) {
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // The size test comes first so that the three index reads stay in range. "C:" and "C:x" do not
  // count, as the backslash is missing.
  return path.size() >= 3 && letter(path[0]) && path[1] == ':' && path[2] == '\\';
}

// The running program's executable file, resolved through links where that works.
std::expected<std::filesystem::path, std::string> current_exe() {
  std::error_code error;
  // The link names the running executable whatever the working directory or argv[0] says.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(fmt::format("Failed to resolve current exe: {}", error.message()));
  // This fails when no file is at that path any more, for example after it was removed while
  // running; the link's own text is then returned instead of an error.
  std::filesystem::path resolved = std::filesystem::canonical(exe, error);
  return error ? exe : resolved;
}

// The Run value as text: zero characters at the end dropped, inner ones of a multi-string made
// line feeds, white space trimmed and the verbatim prefix removed. None when the value is
// missing or not a text.
std::optional<std::string> read_run_value(platform::Registry& registry, std::string_view product_name) {
  auto value = registry.get_value(run_key, product_name);
  if (!value) return std::nullopt;
  // A value of any other type, such as a number, is treated like a missing one.
  if (value->type != platform::RegistryType::sz && value->type != platform::RegistryType::expand_sz &&
      value->type != platform::RegistryType::multi_sz) {
    return std::nullopt;
  }
  // A stored text may carry its terminating zero, which would make the later comparison with
  // autostart_command() fail.
  std::string text = value->utf16_text();
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (value->type == platform::RegistryType::multi_sz) std::replace(text.begin(), text.end(), '\0', '\n');
  // The prefix is removed only at the very start, so a bare path loses it but a quoted value,
  // which starts with the quote, keeps it.
  return strip_verbatim_prefix(text::trim(text));
}

// True unless StartupApproved\Run holds 8 bytes or more with a non-zero byte among the last 8.
// A missing key or value counts as switched on.
bool startup_approved_says_on(platform::Registry& registry, std::string_view product_name) {
  auto value = registry.get_value(startup_approved_run_key, product_name);
  if (!value || value->data.size() < 8) return true;
  // With the 12 bytes written here, the last 8 are bytes 4 to 11: zeros from
  // startup_approved_enabled read as on, a file time from startup_approved_disabled reads as off.
  // The leading 02 or 03 is not looked at. The size test above keeps end() - 8 inside the data.
  return std::all_of(value->data.end() - 8, value->data.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::string normalize_exe_path_text(std::string_view path) {
  std::string text(path);
  // The quotes go first, since a leading one would hide the verbatim prefix. It also leaves
  // autostart_command free to add exactly one pair.
  std::erase(text, '"');
  return strip_verbatim_prefix(text);
}

// Despite the name, the result holds no quotes; autostart_command adds them.
std::expected<std::string, std::string> quoted_exe_path() {
  auto exe = current_exe();
  if (!exe) return std::unexpected(exe.error());
  return normalize_exe_path_text(text::sanitize_utf8(exe->string()));
}

std::expected<std::string, std::string> autostart_command() {
  auto path = quoted_exe_path();
  if (!path) return std::unexpected(path.error());
  return fmt::format("\"{}\"", *path);
}

std::vector<std::uint8_t> startup_approved_enabled() {
  std::vector<std::uint8_t> bytes(12, 0);
  bytes[0] = 0x02;
  return bytes;
}

std::vector<std::uint8_t> startup_approved_disabled(std::uint64_t file_time) {
  std::vector<std::uint8_t> bytes{0x03, 0x00, 0x00, 0x00};
  // Low byte first, with shifts of 0 to 56 bits: a time of 0x0102 gives 02 01 and six zeros, 12
  // bytes in all with the four above. A non-zero time leaves a non-zero byte among the last 8,
  // which is what startup_approved_says_on looks for.
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(file_time >> (8 * i)));
  return bytes;
}

std::uint64_t file_time_now() {
  const auto since_unix = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The sum has to be unsigned: the offset alone is about 1.16e19 nanoseconds, above the signed
  // 64-bit limit but below the unsigned one of about 1.84e19. Dividing by 100 gives the file-time
  // units, so the Unix epoch comes out as 116444736000000000.
  return (file_time_epoch_offset_seconds * 1'000'000'000ULL +
          static_cast<std::uint64_t>(since_unix.count())) /
         100;
}

std::expected<void, std::string> write_autostart_entry(platform::Registry& registry,
                                                       std::string_view product_name, bool enabled) {
  if (auto opened = registry.create_key(run_key); !opened) {
    return std::unexpected(fmt::format("Failed to open Run key: {}", opened.error().message));
  }
  // A Run value that is already gone counts as removed, so switching off twice succeeds; other
  // deletion errors are returned.
  if (enabled) {
    auto command = autostart_command();
    if (!command) return std::unexpected(command.error());
    if (auto written = registry.set_value(run_key, product_name, platform::RegistryValue::text(*command));
        !written) {
      return std::unexpected(fmt::format("Failed to enable autostart: {}", written.error().message));
    }
  } else if (auto deleted = registry.delete_value(run_key, product_name);
             !deleted && deleted.error().kind != platform::RegistryError::Kind::not_found) {
    return std::unexpected(fmt::format("Failed to disable autostart: {}", deleted.error().message));
  }
  // The switch is written either way: switched off, the start-up check leaves the entry alone
  // instead of undoing the user's choice. Its failures never fail the call.
  if (registry.create_key(startup_approved_run_key)) {
    const auto bytes = enabled ? startup_approved_enabled() : startup_approved_disabled(file_time_now());
    (void)registry.set_value(startup_approved_run_key, product_name, platform::RegistryValue::binary(bytes));
  }
  return {};
}

bool get_autostart(platform::Registry& registry, std::string_view product_name) {
  const auto command = autostart_command();
  const auto path = quoted_exe_path();
  // Holds the first failure only, for one log line. A Run key that cannot be opened is logged here
  // and reads as off, while inspect_autostart_entry takes it as missing_or_stale.
  std::optional<std::string> failure;
  if (!command) {
    failure = command.error();
  } else if (!path) {
    failure = path.error();
  } else if (auto opened = registry.open_key(run_key); !opened) {
    failure = fmt::format("Failed to open Run key: {}", opened.error().message);
  }
  if (failure) {
    log::error(log::target::lib, "Failed to read Windows autostart state: {}", *failure);
    return false;
  }
  const auto value = read_run_value(registry, product_name);
  // The comparison is exact, so a value with extra arguments or different letter case reads as
  // off.
  if (!value || (*value != *command && *value != *path)) return false;
  return startup_approved_says_on(registry, product_name);
}

std::expected<AutostartEntry, std::string> inspect_autostart_entry(platform::Registry& registry,
                                                                   std::string_view product_name) {
  auto command = autostart_command();
  if (!command) return std::unexpected(command.error());
  // The switch is read before the Run value because write_autostart_entry deletes that value when
  // switching off. In the other order, the user's choice would look like a missing entry.
  if (!startup_approved_says_on(registry, product_name)) return AutostartEntry::switched_off;
  if (!registry.open_key(run_key)) return AutostartEntry::missing_or_stale;
  const auto value = read_run_value(registry, product_name);
  // An empty optional never equals a string, so a missing value ends as missing_or_stale. So does
  // a bare path, which get_autostart accepts.
  return value == *command ? AutostartEntry::current : AutostartEntry::missing_or_stale;
}

std::expected<void, std::string> write_url_scheme(platform::Registry& registry, std::string_view scheme,
                                                  std::string_view identifier, std::string_view exe_path) {
  const std::string scheme_key = fmt::format("Software\\Classes\\{}", scheme);
  const std::string icon_key = fmt::format("{}\\DefaultIcon", scheme_key);
  const std::string command_key = fmt::format("{}\\shell\\open\\command", scheme_key);
  struct Write {
    // Refers to one of the three key strings above, which outlive the array; the data is owned
    // because it is formatted in place.
    const std::string& key;
    std::string_view name;
    std::string data;
  };
  // For the path C:\a b\x.exe the command becomes "C:\a b\x.exe" "%1": the quotes keep a path with
  // spaces in one piece, and %1 is replaced by the opened link.
  const Write writes[] = {
      {scheme_key, "", fmt::format("URL:{} protocol", identifier)},
      {scheme_key, "URL Protocol", ""},
      {icon_key, "", fmt::format("{},0", exe_path)},
      {command_key, "", fmt::format("\"{}\" \"%1\"", exe_path)},
  };
  // Values written before a failure stay in place; a repeated call writes all four again.
  for (const Write& w : writes) {
    if (auto created = registry.create_key(w.key); !created) return std::unexpected(created.error().message);
    if (auto written = registry.set_value(w.key, w.name, platform::RegistryValue::text(w.data)); !written) {
      return std::unexpected(written.error().message);
    }
  }
  return {};
}

std::expected<std::string, std::string> url_scheme_exe_path() {
  auto exe = current_exe();
  if (!exe) return std::unexpected(exe.error());
  std::string path = text::sanitize_utf8(exe->string());
  // Only a verbatim drive path loses its prefix here: "\\?\C:\..." but not "\\?\UNC\...".
  if (path.starts_with(verbatim_prefix) &&
      is_drive_path(std::string_view(path).substr(verbatim_prefix.size()))) {
    path.erase(0, verbatim_prefix.size());
  }
  return path;
}

std::expected<platform::LoginItem, std::string> login_item(std::string_view identifier,
                                                           std::string_view product_name) {
  auto exe = current_exe();
  if (!exe) return std::unexpected(exe.error());
  // The entry gets the file-system path itself, not the cleaned text that goes into the registry.
  return platform::LoginItem{std::string(identifier), std::string(product_name), std::move(*exe)};
}

std::expected<void, std::string> keep_login_item(std::string_view identifier, std::string_view product_name) {
  auto item = login_item(identifier, product_name);
  if (!item) return std::unexpected(item.error());
  auto state = platform::login_item_state(*item);
  if (!state) return std::unexpected(state.error());
  switch (*state) {
    case platform::LoginItemState::enabled:
      return {};
    case platform::LoginItemState::disabled:
      log::info(log::target::lib, "Autostart entry {} is switched off — leaving it off", item->id);
      return {};
    case platform::LoginItemState::missing:
    case platform::LoginItemState::stale:
      log::info(log::target::lib, "Autostart entry {} missing or stale — writing it", item->id);
      return platform::write_login_item(*item, true);
  }
  // Any state not handled above leaves the entry alone.
  return {};
}

bool get_autostart(const platform::AppHandle& app) {
  const platform::ShellContext& context = app->context();
  // The registry is asked first; when it says off, the desktop's entry is not read.
  if (!get_autostart(*platform::system_registry(), context.product_name)) return false;
  auto item = login_item(context.identifier, context.product_name);
  // An error from login_item is put into the same type, so both kinds of failure are logged in one
  // place.
  auto state = item ? platform::login_item_state(*item)
                    : std::expected<platform::LoginItemState, std::string>(std::unexpected(item.error()));
  if (!state) {
    log::error(log::target::lib, "Failed to read the autostart entry: {}", state.error());
    return false;
  }
  return *state == platform::LoginItemState::enabled;
}

std::expected<void, std::string> set_autostart(const platform::AppHandle& app, bool enabled) {
  const platform::ShellContext& context = app->context();
  // A registry failure returns before the desktop's entry is touched. When switching off, this
  // write alone already makes get_autostart report off.
  if (auto written = write_autostart_entry(*platform::system_registry(), context.product_name, enabled);
      !written) {
    return written;
  }
  auto item = login_item(context.identifier, context.product_name);
  if (!item) return std::unexpected(item.error());
  if (auto written = platform::write_login_item(*item, enabled); !written) {
    const std::string_view failed =
        enabled ? "Failed to enable autostart: " : "Failed to disable autostart: ";
    return std::unexpected(std::string(failed) + written.error());
  }
  return {};
}

}  // namespace quillo::app
