#pragma once
// Update checks, their task and command, and the preparation and installation of an update and
// their commands, over the updater (update/updater.hpp).
//
// One check runs at a time (`update_check_running`); a second caller gets "in_progress" at once.
// The preparation raises `update_in_progress`, which refuses new dictations, Vaver Avors and
// microphone checks; only a failed installation lowers it again.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "platform/app_handle.hpp"
#include "runtime/runtime.hpp"

namespace quillo::update {

struct UpdateOutcome {
  enum class Kind { available, up_to_date, failed };
  Kind kind = Kind::failed;
  std::string text;  // available: the version; failed: the message
};

// The stops the preparation calls: the dictation's and the Vaver Avor's recording. They live
// above this module and are handed in by the program (main.cpp, the command table).
struct RecordingStops {
  std::function<void(const platform::AppHandle&)> stop_recording;
  std::function<void(const platform::AppHandle&)> stop_command_recording;
};

// The guarded check. Logs, sends no event.
runtime::Task<UpdateOutcome> update_check(platform::AppHandle app);

// Command check_for_update: {"status": "available", "version"}, {"status": "up_to_date"},
// {"status": "in_progress"} or {"status": "error", "message"}; never a command error.
runtime::Task<json::OrderedJson> check_for_update(platform::AppHandle app);

// Raises update_in_progress, stops a running dictation or Vaver Avor recording and waits 8 s.
runtime::Task<void> prepare_update(platform::AppHandle app, RecordingStops stops);

// The refusal of an installation while another one runs.
inline constexpr std::string_view install_already_running =
    "An update is already being installed — please wait";

// Checks again and installs. Returns only on failure, with its message (update_in_progress is
// lowered first); on success the program ends, or restarts when the package was installed in
// place (a restart that cannot happen is a failure with its reason), and the task never finishes.
// While one runs (the launch's automatic install or a page's), another is refused at once with
// install_already_running and update_in_progress is left to the one that runs.
runtime::Task<std::string> download_and_install_update(platform::AppHandle app);

// Command install_update: the installation's failure as the command error.
runtime::Task<std::expected<void, std::string>> install_update(platform::AppHandle app);

// The period offset: the wall-clock time since 1970 in nanoseconds, modulo 3,600, as seconds;
// 0 for a clock before 1970.
std::chrono::seconds update_period_offset(std::chrono::system_clock::time_point now);

struct UpdateTaskOptions {
  std::chrono::seconds first_delay{3};
  std::chrono::seconds period{14'400};
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] {
    return std::chrono::system_clock::now();
  };
};

// Started once by the setup step: the first check 3 s on (installing at once when
// auto_update_on_launch is set), then a check every period plus the offset, for good.
runtime::Task<void> update_check_task(platform::AppHandle app, RecordingStops stops,
                                      UpdateTaskOptions options = {});

}  // namespace quillo::update
