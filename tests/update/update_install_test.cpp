/*
 * Runs the update installation end to end against a scripted web server, with packages signed by
 * real minisign keys. A test offers a manifest and a package, then calls install_update and reads
 * the error, or spawns it and waits for the marker file that the installer writes, because a
 * successful install never answers. The in-progress flag in state_->update is shared by
 * preparation, install and dictation: preparation raises it and a failed install must lower it, or
 * dictation would stay refused. Refusals are also checked for their side effects, namely installer
 * files left behind, processes started and an exit requested. The in-place tests use a setting
 * under which the program restarts instead of exiting.
 */
#include <stdlib.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "support/dictation_fixture.hpp"
#include "support/eventually.hpp"
#include "update_fixture.hpp"

namespace quillo::update::test {
namespace {

// The signature file with its key id replaced by another.
std::string with_other_key_id(const std::string& signature_file) {
  // The first line of a minisign file is the untrusted comment, so the base64 signature is the
  // text between the first and the second newline.
  const auto first = signature_file.find('\n') + 1;
  const auto second = signature_file.find('\n', first);
  std::string bytes = update::decode_base64(signature_file.substr(first, second - first)).value();
  // The decoded signature starts with a two-byte algorithm tag, followed by the eight-byte key id,
  // so index 2 is the first byte of the id. XOR with a nonzero value changes it whatever it was,
  // while the tag and the signature proper stay as they were.
  bytes[2] = static_cast<char>(bytes[2] ^ 0x5a);
  // The trusted comment and the global signature are carried over unchanged, so the key id is the
  // one difference from the good file.
  return signature_file.substr(0, first) + update::encode_base64(bytes) + signature_file.substr(second);
}

// Replaces the text of the trusted comment and keeps the global signature line that was made over
// the old text, so the two no longer agree.
std::string with_trusted_comment(const std::string& signature_file, std::string_view comment) {
  // The search starts at the first newline because "untrusted comment: " on the first line
  // contains the same words. The 17 is the length of "trusted comment: ", which puts start on the
  // first character of the comment's text.
  const auto start = signature_file.find("trusted comment: ", signature_file.find('\n')) + 17;
  const auto end = signature_file.find('\n', start);
  return signature_file.substr(0, start) + std::string(comment) + signature_file.substr(end);
}

TEST_F(UpdateTest, PackagesThatDoNotVerifyInstallNothingTable) {
  const std::string bytes = package();
  const std::string good = sign(bytes);
  std::string changed = bytes;
  // Flips the lowest bit of the middle byte. The size stays the same, so only a check of the
  // content can notice the change.
  changed[changed.size() / 2] ^= 1;
  // A second key pair, kept in a folder of its own so that it does not touch the fixture's keys.
  // Its signatures are well formed but come from a key the updater does not trust.
  auto other = quillo::test::MinisignTool::generate(root_ / "other-keys");
  ASSERT_TRUE(other.has_value()) << other.error();
  const std::string by_other_key = other->sign(bytes, "timestamp:1797000000\tfile:quillo-update.sh").value();
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
    std::string error;  // after "Update install failed: "; "" for any text
  };
  // Each row serves either the changed package with the good signature or the good package with a
  // bad signature, so a refusal has a single cause. The truncated signature loses its last 30
  // characters, which lie in the final line, the global signature; the lines above it stay whole.
  const Case cases[] = {
      {"one byte changed", changed, good,
       "Signature verification failed: the package does not match its signature"},
      {"signed by another key", bytes, by_other_key, ""},
      {"another key id", bytes, with_other_key_id(good), ""},
      {"truncated signature", bytes, good.substr(0, good.size() - 30),
       "Invalid signature: the global signature is damaged"},
      {"cut to two lines", bytes, good.substr(0, good.find("trusted comment")),
       "Invalid signature: not a minisign signature file"},
      {"tampered trusted comment", bytes, with_trusted_comment(good, "timestamp:1797000000\tfile:other.sh"),
       "Signature verification failed: the trusted comment does not match its signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offer(c.served, c.signature);
    // Raised by hand so that the check below sees the install lower it; with the flag down from
    // the start, that check would prove nothing.
    state_->update.mark_in_progress();  // as the preparation leaves it
    const auto result = invoke("install_update");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("Update install failed: ")) << result.error();
    // Rows without an exact text are held only to the prefix checked above.
    if (!c.error.empty()) {
      EXPECT_EQ(result.error(), "Update install failed: " + c.error);
    }
    EXPECT_FALSE(state_->update.in_progress());
    EXPECT_EQ(installer_files(), 0u) << "nothing written";
    EXPECT_FALSE(shell_->exit_requested());
  }
  // Counted once after the loop, because the counter grows over the rows: zero here covers all of
  // them.
  EXPECT_EQ(processes_->detached_starts(), 0u) << "nothing ran";
  // Key and key id mismatch read as what they are.
  offer(bytes, with_other_key_id(good));
  // Looks only for the phrase that tells the user about the key, not for the whole message.
  EXPECT_TRUE(invoke("install_update").error().find("not with the trusted key") != std::string::npos);
}

// An older package, signed with the trusted key, offered by the manifest under a newer version: its
// signed trusted comment names the version it was released as, and that must be the offered one.
TEST_F(UpdateTest, APackageSignedForAnotherVersionIsRefusedTable) {
  // The same package serves every refused row and its bytes are never altered, so a refusal can
  // come only from the signature file.
  const std::string bytes = package("1.0.30");
  // Holds no version field. The rows add one after a tab, the separator between the fields of the
  // trusted comment.
  const std::string base = "timestamp:1797000000\tfile:quillo-update.sh";
  struct Case {
    const char* name;
    std::string signature;
    std::string error;  // after "Update install failed: "
  };
  // Minisign has two signature forms: "Ed" signs the file itself and "ED" signs its BLAKE2b hash.
  // The version rule must hold for both, or a package could get round it by using the other form.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed signature" : "pre-hashed ED signature");
    const std::string old_release = sign(bytes, legacy, "1.0.30");
    // Only a version field counts, not a version inside the file name. When the field appears
    // twice the later one decides: 1.0.32 followed by 1.0.30 is reported as 1.0.30. In the last
    // row the comment names the offered version, but it was edited after signing, so the global
    // signature fails and the version in it is not believed.
    const Case cases[] = {
        {"an older release", old_release, "The update package is signed for version 1.0.30, not 1.0.32"},
        {"a newer release", sign(bytes, legacy, "1.0.33"),
         "The update package is signed for version 1.0.33, not 1.0.32"},
        {"no version signed", sign_with_comment(bytes, base, legacy),
         "The update package's signature names no version (the manifest offers 1.0.32)"},
        {"an empty version", sign_with_comment(bytes, base + "\tversion:", legacy),
         "The update package is signed for version , not 1.0.32"},
        {"the version only in the file name",
         sign_with_comment(bytes, "timestamp:1\tfile:quillo-1.0.32.sh", legacy),
         "The update package's signature names no version (the manifest offers 1.0.32)"},
        {"a second, older version",
         sign_with_comment(bytes, base + "\tversion:1.0.32\tversion:1.0.30", legacy),
         "The update package is signed for version 1.0.30, not 1.0.32"},
        {"not a version", sign_with_comment(bytes, base + "\tversion:latest", legacy),
         "The update package is signed for version latest, not 1.0.32"},
        {"the version written in afterwards", with_trusted_comment(old_release, base + "\tversion:1.0.32"),
         "Signature verification failed: the trusted comment does not match its signature"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The manifest offers 1.0.32 in every row, while the package was built as 1.0.30.
      offer(bytes, c.signature, "1.0.32");
      state_->update.mark_in_progress();  // as the preparation leaves it
      // The whole text is compared, so the message must name both the signed version and the
      // offered one.
      EXPECT_EQ(invoke("install_update").error(), "Update install failed: " + c.error);
      EXPECT_FALSE(state_->update.in_progress());
      EXPECT_EQ(installer_files(), 0u) << "nothing written";
      EXPECT_FALSE(shell_->exit_requested());
    }
  }
  // Must stay ahead of the good install below, which raises the counter to one.
  EXPECT_EQ(processes_->detached_starts(), 0u) << "nothing ran";
  // Signed for the offered version, it installs; a "v" before the manifest's version is no
  // difference.
  offer(bytes, sign(bytes, false, "1.0.32"), "v1.0.32");
  // Spawned instead of invoked: a successful install never answers, so waiting for its result
  // would block the test.
  auto install = runtime_->spawn(install_update(shell_));
  EXPECT_TRUE(wait_for_marker());
  EXPECT_EQ(processes_->detached_starts(), 1u) << "the installer is the one program started";
  // The task would otherwise stay pending, so it is aborted and then waited for, which makes sure
  // it has ended before the fixture it uses is torn down.
  install.abort();
  (void)install.wait();
}

TEST_F(UpdateTest, AVerifiedPackageRunsAsTheInstallerAndTheProgramExits) {
  // The second round repeats the whole install with the other signature form and another version.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed signature" : "pre-hashed ED signature");
    // Without this the second round would find the first round's marker and not wait for its own
    // installer. Removing a file that does not exist is no error, so the first round passes here
    // too.
    std::filesystem::remove(marker());
    // Each round gets a newly built shell, because the first one ends with an exit requested,
    // which would satisfy the second round's check at once.
    build_shell(web_.base_url() + "/releases/latest.json");
    // The version differs per round and the marker's text repeats it, so the text proves which
    // package ran.
    const std::string bytes = package(legacy ? "1.0.33" : "1.0.32");
    offer(bytes, sign(bytes, legacy, legacy ? "1.0.33" : "1.0.32"), legacy ? "1.0.33" : "1.0.32");
    auto install = runtime_->spawn(install_update(shell_));
    ASSERT_TRUE(wait_for_marker());
    std::ifstream in(marker());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              legacy ? "installed 1.0.33\n" : "installed 1.0.32\n");
    // Polled, because the marker is written by the installer's own process and may appear before
    // the install task has asked for the exit.
    EXPECT_TRUE(quillo::test::eventually([&] { return shell_->exit_requested(); }));
    EXPECT_EQ(std::ranges::count(shell_->calls(), std::string("restart")), 0)
        << "the installer starts it again";
    EXPECT_FALSE(install.is_finished()) << "a successful install never answers";
    // The web double serves both rounds, so its list may still hold the first round's download;
    // the last entry is the one made by this round.
    const auto downloads = web_.requests("GET", "/packages/update.sh");
    ASSERT_FALSE(downloads.empty());
    EXPECT_EQ(downloads.back().header("Accept"), "application/octet-stream");
    // The installer's file does not stay in the folder once the installer has started (its
    // mode, for this user alone, is shown by the in-place install below).
    EXPECT_EQ(installer_files(), 0u);
    install.abort();
    (void)install.wait();
  }
}

TEST_F(UpdateTest, InstallFailuresTable) {
  struct Case {
    const char* name;
    Answer manifest;
    Answer package;
    std::string error;
  };
  // One valid signature is enough for the rows, so none of these failures comes from verification.
  const std::string signature = sign(package());
  // The prefix "Update install failed: " belongs to failures that come after an update was found.
  // A failed check and a check that finds nothing are reported in their own words: status 204 and
  // a manifest without this platform both read as "No update available".
  const Case cases[] = {
      {"nothing offered any more", Answer::text(204, ""), Answer::text(200, package()),
       "No update available"},
      {"another platform only", Answer::json(200, manifest("1.0.32", signature, "windows-x86_64")),
       Answer::text(200, package()), "No update available"},
      {"the package is gone", Answer::json(200, manifest("1.0.32", signature)), Answer::text(404, ""),
       "Update install failed: Download request failed with status: `404 Not Found`"},
      {"the check fails: no prefix", Answer::text(500, ""), Answer::text(200, package()),
       "Update endpoint answered with status: `500 Internal Server Error`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    web_.script("GET", "/releases/latest.json", c.manifest);
    web_.script("GET", "/packages/update.sh", c.package);
    // Goes through the real preparation command, so the flag that the failed install must lower
    // was raised the way the program raises it.
    ASSERT_TRUE(invoke("prepare_for_update").has_value());
    EXPECT_TRUE(state_->update.in_progress());
    EXPECT_EQ(invoke("start_mic_check").error(), "Update in progress — please wait");
    EXPECT_EQ(invoke("install_update").error(), c.error);
    EXPECT_FALSE(state_->update.in_progress()) << "dictation may start again";
    const auto mic = invoke("start_mic_check");
    // A machine without a microphone may fail this call for its own reasons, so the test rules out
    // only the refusal that the update causes.
    EXPECT_TRUE(mic.has_value() || mic.error() != "Update in progress — please wait");
    (void)invoke("stop_mic_check");
  }
}

// The package address follows the endpoint's rule: https, or plain http to this machine only.
TEST_F(UpdateTest, APackageOverPlainHttpFromAnotherMachineIsNotFetchedTable) {
  const std::string signature = sign(package());
  // Takes the text after the last colon of the base address, for example "4321" from an address
  // that ends in ":4321".
  const std::string port = web_.base_url().substr(web_.base_url().rfind(':') + 1);
  const std::string https = "The update package address must use https: ";
  // Pairs of package address and expected message; the message ends where the address is appended.
  // The second address only begins with "localhost" and is a different host, so a comparison by
  // prefix would let it through.
  const std::pair<std::string, std::string> cases[] = {
      {"http://updates.example/packages/update.sh", https},
      {"http://localhost.evil.example/packages/update.sh", https},
      // An authority that is more than host and port names no server, whatever a lax reading of
      // it would reach (the double's own port here).
      {"http://localhost:80@evil.example/packages/update.sh",
       "The update package address is not a valid URL (user information is not allowed): "},
      {"http://[::1]@evil.example/packages/update.sh",
       "The update package address is not a valid URL (user information is not allowed): "},
      {fmt::format("http://127.0.0.1.nip.example:{}/packages/update.sh", port),
       "The update package address is not a valid URL (unexpected text after the host): "},
      {fmt::format("http://127.0.0.1:{}.nip.example/packages/update.sh", port),
       "The update package address is not a valid URL (invalid port): "},
  };
  for (const auto& [url, message] : cases) {
    SCOPED_TRACE(url);
    // The fixture's manifest is parsed and only its package address is replaced, so the version
    // and the signature stay valid and the address is the only ground for a refusal.
    auto m = json::parse_strict(manifest("1.0.32", signature)).value();
    m["platforms"]["linux-x86_64"]["url"] = url;
    web_.script("GET", "/releases/latest.json", Answer::json(200, json::dump_compact(m)));
    EXPECT_EQ(invoke("install_update").error(), "Update install failed: " + message + url);
    EXPECT_FALSE(state_->update.in_progress());
    EXPECT_EQ(installer_files(), 0u);
  }
  // Compares all requests with the manifest requests: a single package download that reached this
  // server, from any row, would make the first number larger.
  EXPECT_EQ(web_.requests().size(), web_.requests("GET", "/releases/latest.json").size())
      << "nothing but the manifest was fetched";
}

TEST_F(UpdateTest, PrepareAnswersAfterEightSecondsAndRefusesStartsFromItsCall) {
  // The runtime's clock is virtual, so the eight seconds can be measured closely without the test
  // waiting that long.
  const auto start = runtime_->now();
  auto prepare = runtime_->spawn(prepare_update(shell_, {}));
  (void)quillo::test::eventually([&] { return state_->update.in_progress(); });
  // The flag goes up when the preparation starts, not when it answers. Otherwise a dictation could
  // begin within the eight seconds and be cut off by the install.
  EXPECT_EQ(invoke("start_mic_check").error(), "Update in progress — please wait");
  EXPECT_EQ(invoke("start_command").error(), "Update in progress — please wait");
  ASSERT_TRUE(prepare.wait().has_value());
  EXPECT_NEAR(std::chrono::duration<double>(runtime_->now() - start).count(), 8, 0.05);
  EXPECT_TRUE(state_->update.in_progress()) << "only a failed install lowers it";
}

TEST_F(UpdateTest, PrepareStopsOnlyWhatRuns) {
  std::vector<std::string> stopped;
  // Both stops only write down their name, which lets the test see which were called and in what
  // order.
  const RecordingStops stops{[&](const platform::AppHandle&) { stopped.push_back("dictation"); },
                             [&](const platform::AppHandle&) { stopped.push_back("command"); }};
  // Nothing is being recorded or processed yet, so neither stop may be called.
  runtime_->block_on(prepare_update(shell_, stops));
  EXPECT_TRUE(stopped.empty());
  quillo::test::dictation_fixture(*state_).dictation_state.set(
      dictation::DictationState::recording("session-1"));
  quillo::test::command_fixture(*state_).command_state.set(
      command_mode::CommandState{command_mode::CommandState::Kind::processing, {}});
  // The flag is still up from the first preparation, and a second one runs all the same. Now both
  // kinds of work are active, and dictation is stopped before the command.
  runtime_->block_on(prepare_update(shell_, stops));
  EXPECT_EQ(stopped, (std::vector<std::string>{"dictation", "command"}));
}

TEST_F(UpdateTest, ASecondInstallWhileOneRunsIsRefused) {
  // Holds back the answer to the package request, which keeps the first install in the middle of
  // its download for as long as the test needs.
  auto gate = std::make_shared<quillo::test::Gate>();
  web_.script("GET", "/releases/latest.json", Answer::json(200, manifest("1.0.32", sign(package()))));
  web_.script("GET", "/packages/update.sh", Answer::text(404, "").until(gate));
  auto first = runtime_->spawn(install_update(shell_));
  (void)quillo::test::eventually([&] { return !web_.requests("GET", "/packages/update.sh").empty(); });
  // Reached only after the package was requested, so the first install surely holds the
  // installation by now; called earlier, this could have become the running install itself.
  EXPECT_EQ(invoke("install_update").error(), "An update is already being installed — please wait");
  gate->release();
  auto result = first.wait();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->error(), "Update install failed: Download request failed with status: `404 Not Found`");
  // Once it has ended, another may run.
  EXPECT_EQ(invoke("install_update").error(),
            "Update install failed: Download request failed with status: `404 Not Found`");
}

// The updater's test setting for an update installed in place: the installer runs to its end
// and the program goes on, to start again.
class InPlaceUpdateTest : public UpdateTest {
 protected:
  // The setting goes into the environment before the base class sets up, so that nothing built
  // there can miss it.
  void SetUp() override {
    ::setenv("QUILLOVOICE_UPDATER_IN_PLACE", "1", 1);
    UpdateTest::SetUp();
  }
  // The environment belongs to the whole process, so a setting left behind would change the tests
  // that run after this one.
  void TearDown() override {
    ::unsetenv("QUILLOVOICE_UPDATER_IN_PLACE");
    UpdateTest::TearDown();
  }
  // Counts the attempts that the shell recorded, including one that was made to fail.
  std::size_t restarts() const {
    return static_cast<std::size_t>(std::ranges::count(shell_->calls(), std::string("restart")));
  }
};

TEST_F(InPlaceUpdateTest, AnUpdateInstalledInPlaceRestartsTheProgramOnce) {
  // The installer writes its own file's mode: written to the private temporary folder, for this
  // user alone.
  const std::string bytes = fmt::format("#!/bin/sh\nstat -c %a \"$0\" > '{}'\n", marker().string());
  // In the script "$0" is the installer's own path and "stat -c %a" prints its mode in octal. The
  // expected 700 gives the owner full access and everyone else none.
  offer(bytes, sign(bytes));
  auto install = runtime_->spawn(install_update(shell_));
  (void)quillo::test::eventually([&] { return restarts() > 0; });
  // The wait above ends at the restart, so a marker that exists now shows the installer had
  // finished its work before the restart was asked for.
  EXPECT_TRUE(std::filesystem::exists(marker())) << "the installer ran to its end first";
  std::ifstream in(marker());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "700\n");
  // An hour on the virtual clock, which jumps only once the install's task waits: a second
  // restart would be recorded by then.
  runtime_->block_on(runtime::sleep_for(1h));
  EXPECT_EQ(restarts(), 1u);
  EXPECT_FALSE(shell_->exit_requested());
  EXPECT_FALSE(install.is_finished()) << "a successful install never answers";
  EXPECT_EQ(installer_files(), 0u) << "the installer is removed once it has run";
  install.abort();
  (void)install.wait();
}

TEST_F(InPlaceUpdateTest, FailuresOfTheInstallerOrTheRestartAreTheInstallsTable) {
  struct Case {
    const char* name;
    std::string package;
    const char* restart_failure;
    std::string error;
    std::size_t restarts;
  };
  // A failing installer must not lead to a restart, hence zero attempts. When the restart itself
  // fails the update is already in place, so its message comes without the prefix and one attempt
  // is counted.
  const Case cases[] = {
      {"the installer fails", "#!/bin/sh\nexit 3\n", "",
       "Update install failed: The installer failed with exit status 3", 0},
      {"the restart cannot happen", package(), "/opt/quillo is not a program file",
       "/opt/quillo is not a program file", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the calls recorded for the previous row, so that the restart count starts from zero.
    shell_->clear_records();
    shell_->fail("restart", c.restart_failure);
    offer(c.package, sign(c.package));
    ASSERT_TRUE(invoke("prepare_for_update").has_value());
    EXPECT_EQ(invoke("install_update").error(), c.error);
    EXPECT_EQ(restarts(), c.restarts);
    EXPECT_FALSE(state_->update.in_progress()) << "dictation may start again";
    EXPECT_FALSE(shell_->exit_requested()) << "the program goes on";
  }
}

// The launch's automatic install holds the installation too: a page's install meanwhile would start
// a second installer.
TEST_F(UpdateTest, AnInstallWhileTheLaunchInstallRunsIsRefused) {
  state_->settings.set_auto_update_on_launch(true);
  // Keeps the launch's install waiting in its download, so the page's call surely meets a running
  // install.
  auto gate = std::make_shared<quillo::test::Gate>();
  web_.script("GET", "/releases/latest.json", Answer::json(200, manifest("1.0.32", sign(package()))));
  web_.script("GET", "/packages/update.sh", Answer::text(404, "").until(gate));
  auto task = runtime_->spawn(update_check_task(shell_, {}));
  ASSERT_TRUE(
      quillo::test::eventually([&] { return !web_.requests("GET", "/packages/update.sh").empty(); }, 20s));
  EXPECT_EQ(invoke("install_update").error(), "An update is already being installed — please wait");
  EXPECT_TRUE(state_->update.in_progress()) << "the refusal leaves the running install's flag";
  gate->release();
  (void)quillo::test::eventually([&] { return events().size() >= 3; }, 20s);
  task.abort();
  (void)task.wait();
  // The next check reads the second event, so the list must hold at least two.
  ASSERT_GE(events().size(), 2u);
  EXPECT_EQ(
      events()[1],
      "update-install-failed " +
          json::quote_string("Update install failed: Download request failed with status: `404 Not Found`"));
  // One request in total: the refused call did not get as far as a download of its own.
  EXPECT_EQ(web_.requests("GET", "/packages/update.sh").size(), 1u);
  EXPECT_FALSE(state_->update.in_progress());
}

}  // namespace
}  // namespace quillo::update::test
