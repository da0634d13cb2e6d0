/*
 * Checks what an update check answers, and when the background task checks and how it reports the
 * result. A web double on this machine serves the scripted manifests, and the shell's events and
 * the captured log show what came of them. Single checks run to their end and return JSON; the
 * task is spawned, watched until enough has happened, then aborted. Scripts and settings have to
 * be in place before the check or task starts. The fixture's shell runs as version 1.0.31, which
 * the offered versions are measured against.
 */
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "support/eventually.hpp"
#include "update_fixture.hpp"

namespace quillo::update::test {
namespace {

TEST_F(UpdateTest, CheckAnswersTable) {
  const std::string signature = sign(package());
  // The other manifest layout: url and signature beside the version, with no platforms object.
  const auto top_level = [&](std::string_view version) {
    json::OrderedJson m{{"version", version},
                        {"url", web_.base_url() + "/packages/update.sh"},
                        {"signature", update::encode_base64(signature)}};
    return json::dump_compact(m);
  };
  struct Case {
    const char* name;
    Answer answer;
    // The whole answer if it ends in a brace, otherwise just its beginning. The row that is not
    // JSON uses the short form, as its message goes on after the colon.
    std::string result;
  };
  // Against the running 1.0.31, 1.0.31-beta.1 sorts lower and is no update. 1.0.31+build.5 sorts
  // higher and is offered, although SemVer precedence ignores build metadata. An entry for another
  // platform counts as nothing offered, not as an error.
  const Case cases[] = {
      {"204: nothing offered", Answer::text(204, ""), R"({"status":"up_to_date"})"},
      {"newer patch", Answer::json(200, manifest("1.0.32", signature)),
       R"({"status":"available","version":"1.0.32"})"},
      {"a pre-release of the running version", Answer::json(200, manifest("1.0.31-beta.1", signature)),
       R"({"status":"up_to_date"})"},
      {"build metadata sorts above none", Answer::json(200, manifest("1.0.31+build.5", signature)),
       R"({"status":"available","version":"1.0.31+build.5"})"},
      {"a pre-release of a newer minor", Answer::json(200, manifest("1.1.0-rc.1", signature)),
       R"({"status":"available","version":"1.1.0-rc.1"})"},
      {"major", Answer::json(200, manifest("2.0.0", signature)),
       R"({"status":"available","version":"2.0.0"})"},
      {"a leading v is dropped", Answer::json(200, manifest("v1.0.32", signature)),
       R"({"status":"available","version":"1.0.32"})"},
      {"the same version", Answer::json(200, manifest("1.0.31", signature)), R"({"status":"up_to_date"})"},
      {"garbage version", Answer::json(200, manifest("x.y", signature)),
       R"({"status":"error","message":"Update check failed: Invalid update manifest: Invalid version \"x.y\": invalid major version number \"x\""})"},
      {"url and signature at the top level", Answer::json(200, top_level("1.0.32")),
       R"({"status":"available","version":"1.0.32"})"},
      {"the kind's own entry", Answer::json(200, manifest("1.0.33", signature, "linux-x86_64-sh")),
       R"({"status":"available","version":"1.0.33"})"},
      {"another platform only", Answer::json(200, manifest("1.0.32", signature, "windows-x86_64")),
       R"({"status":"up_to_date"})"},
      {"not JSON", Answer::text(200, "<html>"),
       R"({"status":"error","message":"Update check failed: Invalid update manifest: )"},
      {"server error", Answer::text(503, ""),
       R"({"status":"error","message":"Update check failed: Update endpoint answered with status: `503 Service Unavailable`"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the previous case's request, so the count of one below is for this case.
    web_.clear_requests();
    web_.script("GET", "/releases/latest.json", c.answer);
    const std::string got = json::dump_compact(check());
    if (c.result.ends_with("}"))
      EXPECT_EQ(got, c.result);
    else
      EXPECT_TRUE(got.starts_with(c.result)) << got;
    const auto seen = web_.requests("GET", "/releases/latest.json");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    // Holds after errors too; a flag left set would turn the next case's answer into in_progress.
    EXPECT_FALSE(state_->update.check_running());
  }
  EXPECT_TRUE(shell_->events().empty()) << "a check sends no event";
}

TEST_F(UpdateTest, ACheckDuringACheckIsInProgressAndTheFirstGoesOn) {
  // Holds back the double's answer, so the first check is sure to be still running when the second
  // is made.
  auto gate = std::make_shared<quillo::test::Gate>();
  web_.script("GET", "/releases/latest.json", Answer::text(204, "").until(gate));
  log::Capture logged;
  auto first = runtime_->spawn(check_for_update(shell_));
  (void)quillo::test::eventually([&] { return !web_.requests().empty(); });
  ASSERT_EQ(web_.requests().size(), 1u);
  // The gate is still closed here, so this answer cannot have come from waiting for the first
  // check.
  EXPECT_EQ(json::dump_compact(check()), R"({"status":"in_progress"})");
  EXPECT_EQ(logged.count("Update check already in progress, skipping"), 1u);
  EXPECT_TRUE(state_->update.check_running()) << "the running check keeps its flag";
  gate->release();
  auto result = first.wait();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(json::dump_compact(*result), R"({"status":"up_to_date"})");
  EXPECT_FALSE(state_->update.check_running());
}

// Plain http is for this machine only, decided on the host the request would go to.
TEST_F(UpdateTest, UnusableConfigurationIsAnErrorAndClearsTheFlagTable) {
  // The text after the last colon of the base URL, so that endpoints below can point at the
  // double's real port.
  const std::string port = web_.base_url().substr(web_.base_url().rfind(':') + 1);
  struct Case {
    std::string endpoint;
    std::string message;
  };
  // The message repeats the endpoint as configured, so both fields come from one argument.
  const auto https = [](std::string endpoint) {
    return Case{endpoint, "The update endpoint must use https: " + endpoint};
  };
  const auto invalid = [](std::string endpoint, std::string_view reason) {
    return Case{endpoint, fmt::format("The update endpoint is not a valid URL ({}): {}", reason, endpoint)};
  };
  const Case cases[] = {
      https("http://updates.example/releases/latest.json"),
      https("http://localhost.evil.example/releases/latest.json"),
      https("http://127.0.0.2/releases/latest.json"),
      // An authority that is more than host and port names no server, whatever a lax reading of
      // it would reach (the double's own port here).
      invalid("http://localhost:80@evil.example/releases/latest.json", "user information is not allowed"),
      invalid("http://127.0.0.1:80@evil.example/releases/latest.json", "user information is not allowed"),
      invalid(fmt::format("http://someone@127.0.0.1:{}/releases/latest.json", port),
              "user information is not allowed"),
      invalid("http://[::1]@evil.example/releases/latest.json", "user information is not allowed"),
      invalid(fmt::format("http://127.0.0.1.nip.example:{}/releases/latest.json", port),
              "unexpected text after the host"),
      invalid(fmt::format("http://127.0.0.1:{}.nip.example/releases/latest.json", port), "invalid port"),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    // The endpoint is part of the shell's context, so each case needs a new shell. The state is
    // shared by all of them, and a flag left set would show in the next case.
    build_shell(c.endpoint);
    EXPECT_EQ(json::dump_compact(check()),
              json::dump_compact(json::OrderedJson{{"status", "error"}, {"message", c.message}}));
    EXPECT_FALSE(state_->update.check_running());
  }
  // Several refused endpoints carry the double's port, so a request sent in spite of the error
  // could have shown up here.
  EXPECT_TRUE(web_.requests().empty());
  // The double's own address, however it is written, is this machine.
  web_.script("GET", "/releases/latest.json", Answer::text(204, ""));
  for (const std::string& endpoint : {fmt::format("HTTP://127.0.0.1:{}/releases/latest.json", port),
                                      fmt::format("http://localhost:{}/releases/latest.json", port)}) {
    SCOPED_TRACE(endpoint);
    build_shell(endpoint);
    EXPECT_EQ(json::dump_compact(check()), R"({"status":"up_to_date"})");
  }
}

// The task on the virtual clock: when each check reaches the double, and what it says.
class UpdateTaskTest : public UpdateTest {
 protected:
  // Runs the task until `done` holds (given the manifest requests seen so far); answers the
  // virtual time of each arrival from the start.
  std::vector<double> run_task_until(const std::function<bool(std::size_t)>& done,
                                     UpdateTaskOptions options = {}) {
    std::vector<double> arrivals;
    // Taken before the task is spawned, so the arrival times include its first wait.
    const auto start = runtime_->now();
    auto task = runtime_->spawn(update_check_task(shell_, {}, std::move(options)));
    (void)quillo::test::eventually(
        [&] {
          const auto seen = web_.requests("GET", "/releases/latest.json").size();
          // Arrivals are timed when the poll notices them; two requests found in one poll get the
          // same time.
          while (arrivals.size() < seen)
            arrivals.push_back(std::chrono::duration<double>(runtime_->now() - start).count());
          return done(arrivals.size());
        },
        20s);
    // The task is ended and waited for before returning, so it adds no requests or events while
    // the test reads them. If the 20 s run out first, the arrivals so far are returned, and
    // callers check the count before using them.
    task.abort();
    (void)task.wait();
    return arrivals;
  }
  // Until the double has seen `checks` manifest requests and the task has handled the last one
  // (one more arrival shows it).
  std::vector<double> run_task(std::size_t checks, UpdateTaskOptions options = {}) {
    // With checks = 2 this waits for a third request: the task sends it only after it has dealt
    // with the second answer.
    auto arrivals = run_task_until([checks](std::size_t seen) { return seen > checks; }, std::move(options));
    EXPECT_GE(arrivals.size(), checks + 1);
    return arrivals;
  }
};

TEST_F(UpdateTaskTest, FirstCheckAfter3sThenThePeriodPlusTheClockOffset) {
  // Each answer takes 100 ms of real time, within the run time's I/O grace: no virtual time passes
  // while it is on its way, so the test sees each request arrive before the next wait starts.
  web_.script("GET", "/releases/latest.json", Answer::text(204, "").after(100ms));
  // 1,000,000,123 s and 456 ns after 1970: the offset is that many nanoseconds modulo 3,600.
  const auto clock = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000'123) + 456ns);
  // The remainder is 2056, so the period is 14,400 + 2,056 = 16,456 s. The checks are then due at
  // 3 s, 16,459 s and 32,915 s.
  const unsigned __int128 nanos = static_cast<unsigned __int128>(1'000'000'123) * 1'000'000'000 + 456;
  const double offset = static_cast<double>(static_cast<unsigned>(nanos % 3600));
  log::Capture logged;
  const auto arrivals = run_task(2, {.wall_clock = [clock] { return clock; }});
  ASSERT_GE(arrivals.size(), 3u);
  EXPECT_NEAR(arrivals[0], 3, 0.05);
  EXPECT_NEAR(arrivals[1], 3 + 14'400 + offset, 0.05);
  EXPECT_NEAR(arrivals[2], 3 + 2 * (14'400 + offset), 0.05);
  // The first check and the periodic ones use different words. The third check may or may not have
  // been answered when the task is aborted, hence at least one periodic line.
  EXPECT_EQ(logged.count("App is up to date"), 1u);
  EXPECT_GE(logged.count("Periodic check: app is up to date"), 1u);
}

TEST(UpdatePeriodOffset, FromTheWallClock) {
  using std::chrono::system_clock;
  // Times before 1970 give zero, not the negative remainder that plain % would yield.
  EXPECT_EQ(update_period_offset(system_clock::time_point(-1s)), 0s) << "before 1970";
  EXPECT_EQ(update_period_offset(system_clock::time_point(-1ns)), 0s);
  EXPECT_EQ(update_period_offset(system_clock::time_point(0s)), 0s);
  // The count of nanoseconds is taken modulo 3,600 and read as seconds, so 3,599 ns gives 3,599 s
  // and 3,600 ns wraps to 0.
  EXPECT_EQ(update_period_offset(system_clock::time_point(3599ns)), 3599s);
  EXPECT_EQ(update_period_offset(system_clock::time_point(3600ns)), 0s);
  // A clock of 100 ns steps gives multiples of 100 s, and every one of them occurs.
  std::set<long long> seen;
  // Each step adds 100 modulo 3,600, so 36 steps in a row give 0, 100 and so on up to 3,500, in
  // some order. The limit of 1,000 steps ends the loop if a value never turns up.
  for (long long step = 1'700'000'000'000'000'0LL; seen.size() < 36 && step < 1'700'000'000'000'100'0LL;
       ++step) {
    const auto offset = update_period_offset(system_clock::time_point(std::chrono::nanoseconds(step * 100)));
    EXPECT_EQ(offset.count() % 100, 0);
    EXPECT_LE(offset.count(), 3500);
    seen.insert(offset.count());
  }
  EXPECT_EQ(seen.size(), 36u);
}

TEST_F(UpdateTaskTest, UnreachableAtLaunchLogsTwiceTheWordsSendsNothingAndTheLoopGoesOn) {
  build_shell("http://127.0.0.1:9/releases/latest.json");  // nothing listens on the discard port
  log::Capture logged;
  auto task = runtime_->spawn(update_check_task(shell_, {}));
  (void)quillo::test::eventually(
      [&] { return logged.count_containing("Periodic update check failed: ") >= 2; }, 20s);
  task.abort();
  (void)task.wait();
  EXPECT_TRUE(logged.contains(log::Level::warn,
                              "Update check failed: Update check failed: error sending request for url "
                              "(http://127.0.0.1:9/releases/latest.json)"));
  // The periodic lines spell "update" with a small letter before the repeated words, so this
  // search passes them by.
  EXPECT_EQ(logged.count_containing("Update check failed: Update check failed: "), 1u)
      << "the first check only";
  EXPECT_GE(logged.count("Periodic update check failed: Update check failed: error sending request for url "
                         "(http://127.0.0.1:9/releases/latest.json)"),
            2u);
  EXPECT_TRUE(shell_->events().empty());
}

TEST_F(UpdateTaskTest, PeriodicChecksOnlyAnnounceEvenWithAutoInstall) {
  state_->settings.set_auto_update_on_launch(true);
  const std::string signature = sign(package());
  // The launch check gets the 204, so the update first appears in a periodic check, where the
  // auto-install setting must have no effect.
  web_.script("GET", "/releases/latest.json",
              {Answer::text(204, ""), Answer::json(200, manifest("1.0.32", signature))});
  // The package is there to be fetched, so an install attempt would show as a request for it.
  web_.script("GET", "/packages/update.sh", Answer::text(200, package()));
  log::Capture logged;
  run_task(3);
  const auto seen = events();
  // Checks two and three have been handled and each announced the update; the fourth request may
  // have added another event.
  EXPECT_GE(seen.size(), 2u);
  for (const auto& e : seen) EXPECT_EQ(e, R"(update-available "1.0.32")");
  EXPECT_EQ(logged.count("Periodic check: update available v1.0.32"), seen.size());
  EXPECT_TRUE(web_.requests("GET", "/packages/update.sh").empty());
  EXPECT_FALSE(state_->update.in_progress());
}

TEST_F(UpdateTaskTest, FirstCheckWithoutAutoInstallAnnounces) {
  state_->settings.set_auto_update_on_launch(false);
  offer(package(), sign(package()));
  log::Capture logged;
  run_task(1);
  EXPECT_EQ(logged.count("Update available: v1.0.32"), 1u);
  ASSERT_FALSE(events().empty());
  // The periodic loop may have announced the update again by now, so just the first event is
  // compared.
  EXPECT_EQ(events()[0], R"(update-available "1.0.32")");
  EXPECT_TRUE(web_.requests("GET", "/packages/update.sh").empty());
}

TEST_F(UpdateTaskTest, AFailedAutoInstallAtLaunchSaysSoThenOffersTheUpdate) {
  state_->settings.set_auto_update_on_launch(true);
  web_.script("GET", "/releases/latest.json",
              Answer::json(200, manifest("1.0.32", sign(package()))).after(100ms));
  // The manifest is good and the download fails, so the failure comes after the install has been
  // announced.
  web_.script("GET", "/packages/update.sh", Answer::text(404, ""));
  const std::string failure = "Update install failed: Download request failed with status: `404 Not Found`";
  log::Capture logged;
  // Waits for three events and ignores the number of requests, because the failure and the renewed
  // offer come after the install's own check.
  const auto arrivals = run_task_until([this](std::size_t) { return events().size() >= 3; });
  // The periodic loop may have announced the update again since.
  auto seen = events();
  ASSERT_GE(seen.size(), 3u);
  seen.resize(3);
  // The order matters: the failure is reported before the update is offered again.
  EXPECT_EQ(seen, (std::vector<std::string>{R"(update-installing "1.0.32")",
                                            "update-install-failed " + json::quote_string(failure),
                                            R"(update-available "1.0.32")"}));
  EXPECT_TRUE(logged.contains(log::Level::warn, "Startup auto-update failed: " + failure));
  EXPECT_EQ(logged.count("Startup update available: v1.0.32 — auto-installing"), 1u);
  // A failed install has to clear this flag, or the update would still count as in progress.
  EXPECT_FALSE(state_->update.in_progress());
  // The first check at 3 s; the install checks afresh after the preparation's 8 s.
  ASSERT_GE(arrivals.size(), 2u);
  EXPECT_NEAR(arrivals[0], 3, 0.05);
  EXPECT_NEAR(arrivals[1], 11, 0.05);
  EXPECT_EQ(web_.requests("GET", "/packages/update.sh").size(), 1u) << "periodic checks never install";
}

}  // namespace
}  // namespace quillo::update::test
