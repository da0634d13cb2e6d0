/*
 * Checks how the login autostart state is read, written and repaired across two stores: the
 * registry's Run value with its approval switch, and the desktop's autostart entry file. Most
 * tests put a store into some state, run launch() as a program start, then compare what is left
 * behind. A launch with autostart_initialized false acts as the first one and switches autostart
 * on, while a plain launch() repairs what is missing or stale but respects a switch that is off.
 * The last test covers the URL scheme registration, which setup writes to the same registry.
 */
#include "app/autostart.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/setup_fixture.hpp"
#include "log/log.hpp"
#include "platform/login_items.hpp"
#include "platform/paths.hpp"
#include "platform/posix/url_scheme.hpp"

namespace quillo::app {
namespace {

using platform::RegistryType;
using platform::RegistryValue;

// The registry value name, used under both the Run key and the approval key.
constexpr std::string_view product = "Quillo Voice";
// The tests count this log line to tell whether a launch repaired the registry values, so it must
// match the logged text exactly.
constexpr std::string_view rewriting = "Windows autostart entry missing or stale — rewriting";

std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

class AutostartTest : public test::SetupTest {
 protected:
  // The registry's contents live in its file, so removing the file drops the keys along with the
  // values. A test that needs an existing but empty Run key has to create it again.
  void fresh_registry() { std::filesystem::remove(registry_->file()); }
  std::string command() { return autostart_command().value(); }
  // Despite the called function's name, this is the bare path without quotes; command() is the
  // form with quotes around it.
  std::string path() { return quoted_exe_path().value(); }
};

TEST(ExePathText, DropsQuotesAndTheVerbatimPrefix) {
  // A verbatim UNC path has to get its two leading backslashes back, so \\?\UNC\fileserver becomes
  // \\fileserver, whereas a drive path just loses \\?\. A quote inside the path is dropped because
  // the command wraps the path in quotes itself.
  const std::pair<const char*, const char*> cases[] = {
      {R"(\\?\UNC\fileserver\apps\Quillo Voice.exe)", R"(\\fileserver\apps\Quillo Voice.exe)"},
      {R"(\\?\C:\Program Files\Quillo Voice\Quillo Voice.exe)",
       R"(C:\Program Files\Quillo Voice\Quillo Voice.exe)"},
      {R"(C:\Odd"Folder\q.exe)", R"(C:\OddFolder\q.exe)"},
      {"/opt/quillo/quillovoice", "/opt/quillo/quillovoice"},
  };
  for (const auto& [raw, text] : cases) EXPECT_EQ(normalize_exe_path_text(raw), text) << raw;
  EXPECT_EQ(quoted_exe_path(), std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_EQ(autostart_command(), "\"" + quoted_exe_path().value() + "\"");
}

TEST(StartupApprovedBytes, EnabledAndDisabledForms) {
  EXPECT_EQ(startup_approved_enabled(), bytes({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The marker 3 fills the first four bytes as a little-endian number, and the switch-off time
  // follows from offset 4, lowest byte first. That is why 0x0102030405060708 appears as 8, 7, 6
  // down to 1.
  EXPECT_EQ(startup_approved_disabled(0x0102030405060708ULL), bytes({3, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}));
  // 100 ns units since 1601-01-01.
  const auto unix_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // 11,644,473,600 is the number of seconds from 1601 to 1970, and each second holds 10,000,000
  // units. Unix second 0 therefore becomes 116,444,736,000,000,000.
  const auto expected = (static_cast<std::uint64_t>(unix_seconds) + 11'644'473'600ULL) * 10'000'000ULL;
  // The tolerance is 2e7 units, or two seconds. Whole seconds already lose up to one, and the
  // other covers the time between the two clock readings.
  EXPECT_NEAR(static_cast<double>(file_time_now()), static_cast<double>(expected), 2e7);
}

// How get_autostart reads each registry state, what the start-up check makes of it, and what a
// later launch leaves in the Run value.
TEST_F(AutostartTest, ReadingAndRepairTable) {
  // on is what the user sees and entry is what the start-up check decides, and the two can differ:
  // a bare path counts as on but is still stale. A run that yields nullopt means no Run value, and
  // an empty approved means no switch value.
  struct Case {
    const char* name;
    std::function<std::optional<RegistryValue>()> run;
    std::optional<std::vector<std::uint8_t>> approved;
    bool on;
    AutostartEntry entry;
  };
  const auto text = [](std::function<std::string()> make, RegistryType type = RegistryType::sz) {
    return [make, type]() -> std::optional<RegistryValue> { return RegistryValue::text(make(), type); };
  };
  const auto cmd = [this] { return command(); };
  // The rows fix some precedence rules. A switch that is off wins over a missing Run value, so
  // such an entry is not repaired. A 4-byte switch is ignored even though it starts with 3. A
  // 12-byte switch that starts with 2 but ends in 1 reads as off, so the trailing time bytes count
  // and not just the first byte.
  const Case cases[] = {
      {"quoted command with spaces around", text([&] { return "  " + command() + " \t"; }), std::nullopt,
       true, AutostartEntry::current},
      {"bare path", text([&] { return path(); }), std::nullopt, true, AutostartEntry::missing_or_stale},
      {"verbatim prefix before the command", text([&] { return "\\\\?\\" + command(); }), std::nullopt, true,
       AutostartEntry::current},
      {"another program", text([] { return std::string(R"("C:\Other\other.exe")"); }), std::nullopt, false,
       AutostartEntry::missing_or_stale},
      {"expandable text", text(cmd, RegistryType::expand_sz), std::nullopt, true, AutostartEntry::current},
      {"multi-string with trailing zeros",
       [&]() -> std::optional<RegistryValue> {
         auto value = RegistryValue::text(command(), RegistryType::multi_sz);
         // Two zero bytes make one more UTF-16 zero after the text, like the empty string that
         // closes a multi-string; the comparison has to ignore it.
         value.data.insert(value.data.end(), {0, 0});
         return value;
       },
       std::nullopt, true, AutostartEntry::current},
      {"a number",
       [] {
         return std::optional(RegistryValue{RegistryType::dword, bytes({1, 0, 0, 0})});
       },
       std::nullopt, false, AutostartEntry::missing_or_stale},
      {"missing", [] { return std::optional<RegistryValue>(); }, std::nullopt, false,
       AutostartEntry::missing_or_stale},
      {"switched on as the program writes it", text(cmd), startup_approved_enabled(), true,
       AutostartEntry::current},
      {"4-byte switch", text(cmd), bytes({3, 0, 0, 0}), true, AutostartEntry::current},
      {"switched off by the user", text(cmd), startup_approved_disabled(133'000'000'000'000'000ULL), false,
       AutostartEntry::switched_off},
      {"switched off and no Run value", [] { return std::optional<RegistryValue>(); },
       bytes({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false, AutostartEntry::switched_off},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_registry();
    // With the key in place, a row without a Run value tests a missing value. A missing key takes
    // a different path, which logs an error.
    ASSERT_TRUE(registry_->create_key(run_key));
    const auto run = c.run();
    if (run) put_run_value(*run);
    if (c.approved) put_startup_approved(*c.approved);
    // Both readings must come before launch(), since the launch may rewrite the values they look
    // at.
    EXPECT_EQ(get_autostart(*registry_, product), c.on);
    EXPECT_EQ(inspect_autostart_entry(*registry_, product), c.entry);

    log::Capture logged;
    ASSERT_TRUE(launch().result.has_value());
    const bool rewritten = c.entry == AutostartEntry::missing_or_stale;
    EXPECT_EQ(logged.count(rewriting), rewritten ? 1u : 0u);
    if (rewritten) {
      EXPECT_EQ(run_value(), command());
      EXPECT_EQ(startup_approved(), startup_approved_enabled());
    } else {
      // Falling back to a default RegistryValue on both sides lets two missing values compare
      // equal, while a present one must keep its type and bytes.
      EXPECT_EQ(registry_->get_value(run_key, product).value_or(RegistryValue{}),
                run.value_or(RegistryValue{}));
      EXPECT_EQ(startup_approved(), c.approved);
    }
  }
}

TEST_F(AutostartTest, SwitchedOffStaysOffAtTheNextLaunch) {
  ASSERT_TRUE(launch({.autostart_initialized = false}).result.has_value());
  const Launch run = launch();
  ASSERT_TRUE(get_autostart(run.shell));

  // The two clock readings bracket the call, so the stored time can be checked without knowing it
  // exactly.
  const std::uint64_t before = file_time_now();
  ASSERT_TRUE(set_autostart(run.shell, false));
  const std::uint64_t after = file_time_now();
  EXPECT_EQ(run_value(), std::nullopt);
  const auto approved = startup_approved().value();
  ASSERT_EQ(approved.size(), 12u);
  EXPECT_EQ(std::vector<std::uint8_t>(approved.begin(), approved.begin() + 4), bytes({3, 0, 0, 0}));
  std::uint64_t stamp = 0;
  // Rebuilds the time from bytes 4 to 11, lowest first: byte 4 is shifted by 0 bits, byte 5 by 8,
  // and byte 11 by 56.
  for (int i = 0; i < 8; ++i) stamp |= static_cast<std::uint64_t>(approved[4 + i]) << (8 * i);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_FALSE(get_autostart(run.shell));

  log::Capture logged;
  ASSERT_TRUE(launch().result.has_value());
  // The Run value is missing here, which would normally call for a repair; the stored off switch
  // is what prevents it.
  EXPECT_EQ(logged.count(rewriting), 0u);
  EXPECT_EQ(run_value(), std::nullopt);
  EXPECT_FALSE(get_autostart(run.shell));

  // Switching it on again from the page writes both values afresh.
  ASSERT_TRUE(set_autostart(run.shell, true));
  EXPECT_EQ(run_value(), command());
  EXPECT_EQ(startup_approved(), startup_approved_enabled());
  EXPECT_TRUE(get_autostart(run.shell));
  // Disabling when the Run value is already gone succeeds.
  ASSERT_TRUE(set_autostart(run.shell, false));
  EXPECT_TRUE(set_autostart(run.shell, false));
}

TEST_F(AutostartTest, WritesAreStoredAsTheSystemStoresThem) {
  ASSERT_TRUE(write_autostart_entry(*registry_, product, true));
  const RegistryValue run = registry_->get_value(run_key, product).value();
  EXPECT_EQ(run.type, RegistryType::sz);
  std::vector<std::uint8_t> utf16;
  // Each ASCII character becomes its own byte followed by a zero, so '/' is stored as 2F 00. The
  // terminating zero character is part of the stored data as well.
  for (char c : command())
    utf16.insert(utf16.end(), {static_cast<std::uint8_t>(c), 0});  // the path is ASCII here
  utf16.insert(utf16.end(), {0, 0});
  EXPECT_EQ(run.data, utf16);
  const RegistryValue approved = registry_->get_value(startup_approved_run_key, product).value();
  EXPECT_EQ(approved.type, RegistryType::binary);
  EXPECT_EQ(approved.data, startup_approved_enabled());
}

TEST_F(AutostartTest, FailuresTable) {
  struct Case {
    const char* name;
    const char* operation;
    std::string_view key;
    bool enabled;
    std::expected<void, std::string> expected;
  };
  // Failures on the Run key are returned to the caller with a prefix naming the step. Failures on
  // the approval switch do not fail the call, so those rows expect success.
  const Case cases[] = {
      {"Run key cannot be created (enable)", "create_key", run_key, true,
       std::unexpected("Failed to open Run key: Access is denied.")},
      {"Run key cannot be created (disable)", "create_key", run_key, false,
       std::unexpected("Failed to open Run key: Access is denied.")},
      {"Run value cannot be written", "set_value", run_key, true,
       std::unexpected("Failed to enable autostart: Access is denied.")},
      {"Run value cannot be deleted", "delete_value", run_key, false,
       std::unexpected("Failed to disable autostart: Access is denied.")},
      {"switch cannot be written (enable)", "set_value", startup_approved_run_key, true, {}},
      {"switch key cannot be created (disable)", "create_key", startup_approved_run_key, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_registry();
    // Written before the failure is scripted, so that the delete row has a value to delete and the
    // seeding itself does not fail.
    ASSERT_TRUE(write_autostart_entry(*registry_, product, true));
    registry_->fail(c.operation, std::string(c.key), "Access is denied.");
    EXPECT_EQ(write_autostart_entry(*registry_, product, c.enabled), c.expected);
    // Clears the scripted failure; otherwise it could still hit the seeding write of the next row.
    registry_->fail(c.operation, "", "");
  }

  log::Capture logged;
  fresh_registry();
  EXPECT_FALSE(get_autostart(*registry_, product));
  EXPECT_TRUE(logged.contains(log::Level::error,
                              "Failed to read Windows autostart state: Failed to open Run key: The "
                              "system cannot find the file specified."));
}

// The desktop's autostart entry beside the registry values.
class AutostartEntryTest : public AutostartTest {
 protected:
  std::filesystem::path entry() const {
    return root_ / "config" / "autostart" / fmt::format("{}.desktop", build::app_identifier);
  }
  // A missing or unreadable entry turns into "(none)", so a comparison reports a plain text
  // mismatch instead of throwing.
  std::string read_entry() const { return platform::read_file(entry()).value_or("(none)"); }
  // A failed ASSERT here returns from this helper only; the calling test carries on.
  void put_entry(const std::string& text) const {
    std::filesystem::create_directories(entry().parent_path());
    ASSERT_TRUE(platform::write_file_atomic(entry(), text).has_value());
  }
  std::string entry_text(std::string_view rest) const {
    return fmt::format("[Desktop Entry]\nType=Application\nName=Quillo Voice\nExec={}\nTerminal=false\n{}",
                       platform::posix::desktop_exec_word(path()).value(), rest);
  }
  platform::LoginItemState state() const {
    return platform::login_item_state(login_item(build::app_identifier, product).value()).value();
  }
  // Hides the base class's path(), which is not const and so could not be called from the const
  // entry_text().
  std::string path() const { return quoted_exe_path().value(); }
};

TEST_F(AutostartEntryTest, FollowsTheSwitchAndKeepsItsOffState) {
  EXPECT_EQ(platform::login_item_state(login_item(build::app_identifier, product).value()),
            platform::LoginItemState::missing);
  const Launch first = launch({.autostart_initialized = false});
  ASSERT_TRUE(first.result.has_value());
  EXPECT_EQ(read_entry(), entry_text("X-GNOME-Autostart-enabled=true\n"));
  EXPECT_TRUE(get_autostart(first.shell));

  ASSERT_TRUE(set_autostart(first.shell, false));
  // Switching off keeps the entry file and marks it hidden, while the Run value is deleted. The
  // kept file is what lets a later launch tell "switched off" from "missing".
  EXPECT_EQ(read_entry(), entry_text("X-GNOME-Autostart-enabled=false\nHidden=true\n"));
  EXPECT_EQ(run_value(), std::nullopt);
  EXPECT_EQ(startup_approved().value().front(), 3);
  EXPECT_FALSE(get_autostart(first.shell));
  const Launch later = launch();
  EXPECT_EQ(state(), platform::LoginItemState::disabled);
  EXPECT_FALSE(get_autostart(later.shell));

  ASSERT_TRUE(set_autostart(later.shell, true));
  EXPECT_EQ(read_entry(), entry_text("X-GNOME-Autostart-enabled=true\n"));
  EXPECT_EQ(run_value(), command());
  EXPECT_TRUE(get_autostart(later.shell));
}

// Switched off in the desktop's settings (Hidden=true): off after a restart, never switched on
// by the first-launch rule or a repair, only by the user's own toggle.
TEST_F(AutostartEntryTest, AnEntrySwitchedOffOnTheDesktopStaysOff) {
  // The two lines contradict each other on purpose: Hidden=true has to win over the enabled flag.
  const std::string by_hand = entry_text("X-GNOME-Autostart-enabled=true\nHidden=true\n");
  put_entry(by_hand);
  {
    log::Capture logged;
    const Launch first = launch({.autostart_initialized = false});
    ASSERT_TRUE(first.result.has_value());
    EXPECT_EQ(read_entry(), by_hand);
    // The registry says on and the entry says off, so the combined answer is off.
    EXPECT_FALSE(get_autostart(first.shell));
    EXPECT_EQ(run_value(), command());  // the registry holds what it always holds
    EXPECT_TRUE(logged.contains(
        log::Level::info,
        fmt::format("Autostart entry {} is switched off — leaving it off", build::app_identifier)));
    // The first-launch step is recorded as done although the entry was left off, so the next start
    // does not try to switch it on again.
    EXPECT_NE(read_data_file("settings.json").find("\"autostart_initialized\":true"), std::string::npos);
  }
  // A later launch that repairs a stale Run value leaves the entry off as well.
  put_run_value(RegistryValue::text(path()));
  const Launch later = launch();
  EXPECT_EQ(run_value(), command());
  EXPECT_EQ(read_entry(), by_hand);
  EXPECT_FALSE(get_autostart(later.shell));

  ASSERT_TRUE(set_autostart(later.shell, true));
  EXPECT_EQ(state(), platform::LoginItemState::enabled);
  EXPECT_TRUE(get_autostart(later.shell));
}

TEST_F(AutostartEntryTest, ALaterLaunchRewritesAMissingOrStaleEntry) {
  ASSERT_TRUE(launch({.autostart_initialized = false}).result.has_value());
  const std::string current = read_entry();
  // Missing, naming a program that moved, and holding no command.
  for (const std::string damaged : {"", "[Desktop Entry]\nType=Application\nExec=/old/place/quillovoice\n",
                                    "[Desktop Entry]\nType=Application\n"}) {
    if (damaged.empty()) {
      std::filesystem::remove(entry());
    } else {
      put_entry(damaged);
    }
    log::Capture logged;
    const Launch later = launch();
    EXPECT_EQ(read_entry(), current) << damaged;
    EXPECT_TRUE(get_autostart(later.shell));
    EXPECT_EQ(logged.count(rewriting), 0u);  // the registry values were current
  }
}

TEST_F(AutostartEntryTest, AnEntryThatCannotBeWrittenFailsTheSwitch) {
  // A folder at that path cannot be read as a file, so reading the entry fails with an error
  // instead of reporting it missing.
  std::filesystem::create_directories(entry());  // a folder where the entry belongs
  {
    log::Capture logged;
    const Launch first = launch({.autostart_initialized = false});
    ASSERT_TRUE(first.result.has_value());
    EXPECT_EQ(
        logged.count_containing(fmt::format("Failed to enable autostart: cannot read {}", entry().string())),
        1u);
    EXPECT_FALSE(data_file_exists("settings.json"));  // the next launch tries again
    EXPECT_FALSE(get_autostart(first.shell));
    EXPECT_EQ(logged.count_containing("Failed to read the autostart entry: "), 1u);
  }
  const Launch later = launch({.autostart_initialized = false});
  const auto on = set_autostart(later.shell, true);
  ASSERT_FALSE(on.has_value());
  EXPECT_TRUE(on.error().starts_with("Failed to enable autostart: ")) << on.error();
  const auto off = set_autostart(later.shell, false);
  ASSERT_FALSE(off.has_value());
  EXPECT_TRUE(off.error().starts_with("Failed to disable autostart: ")) << off.error();
}

TEST_F(AutostartTest, UrlSchemeWritesItsFourValuesInOrder) {
  const std::string exe = R"(C:\Program Files\Quillo Voice\Quillo Voice.exe)";
  ASSERT_TRUE(write_url_scheme(*registry_, "quillovoice", "com.quillo.voice", exe));
  // An empty name addresses the key's default value. "%1" is where Windows puts the opened URL,
  // quoted so that it arrives as one argument.
  const std::tuple<const char*, const char*, std::string> values[] = {
      {"Software\\Classes\\quillovoice", "", "URL:com.quillo.voice protocol"},
      {"Software\\Classes\\quillovoice", "URL Protocol", ""},
      {"Software\\Classes\\quillovoice\\DefaultIcon", "", exe + ",0"},
      {"Software\\Classes\\quillovoice\\shell\\open\\command", "", "\"" + exe + "\" \"%1\""},
  };
  for (const auto& [key, name, data] : values) {
    EXPECT_EQ(registry_->get_value(key, name), RegistryValue::text(data)) << key << " " << name;
  }

  // The first failure ends the registration.
  fresh_registry();
  // The failure hits the third value's key. The values before it stay in place, as nothing is
  // rolled back, and the command key after it is not created.
  registry_->fail("create_key", "Software\\Classes\\quillovoice\\DefaultIcon", "Access is denied.");
  EXPECT_EQ(write_url_scheme(*registry_, "quillovoice", "com.quillo.voice", exe),
            std::unexpected(std::string("Access is denied.")));
  EXPECT_TRUE(registry_->get_value("Software\\Classes\\quillovoice", "URL Protocol"));
  EXPECT_FALSE(registry_->open_key("Software\\Classes\\quillovoice\\shell\\open\\command"));
  // The scripted failure has to go before the launch below, because setup creates the same
  // DefaultIcon key.
  registry_->fail("create_key", "", "");

  // Setup registers the running program.
  ASSERT_TRUE(launch().result.has_value());
  const std::string running = url_scheme_exe_path().value();
  EXPECT_EQ(registry_->get_value("Software\\Classes\\quillovoice\\shell\\open\\command", ""),
            RegistryValue::text("\"" + running + "\" \"%1\""));
  EXPECT_EQ(registry_->get_value("Software\\Classes\\quillovoice", ""),
            RegistryValue::text(fmt::format("URL:{} protocol", build::app_identifier)));
}

}  // namespace
}  // namespace quillo::app
