#pragma once
// The update share of AppState (AppState::update), with one owner: whether a check runs
// (`update_check_running`), whether an installation runs, whether an update is being prepared or
// installed (`update_in_progress`, which refuses new dictations, Vaver Avors and microphone
// checks) and `available_update`, which only has a reader. The fields are private: the update
// commands (update/commands.cpp) are the writers; everyone else reads copies.
// Header-only, so that app holds it without linking the update module.
#include <atomic>
#include <optional>
#include <string>

#include "app/guarded.hpp"

namespace quillo::update {

class UpdateState {
 public:
  UpdateState() = default;
  UpdateState(const UpdateState&) = delete;
  UpdateState& operator=(const UpdateState&) = delete;

  // One check at a time: `try_start_check` raises the flag and answers false if it was up
  // already (the running check keeps it); `finish_check` lowers it.
  bool try_start_check() { return !check_running_.exchange(true); }
  void finish_check() { check_running_.store(false); }
  bool check_running() const { return check_running_.load(); }

  // One installation at a time, the launch's or a page's: two would start two installers.
  bool try_start_install() { return !install_running_.exchange(true); }
  void finish_install() { install_running_.store(false); }

  // Raised by the preparation, lowered only when an installation fails.
  void mark_in_progress() { in_progress_.exchange(true); }
  void clear_in_progress() { in_progress_.exchange(false); }
  bool in_progress() const { return in_progress_.load(); }

  // None: no check keeps the version it found here (it hands it to its caller and the update
  // events), so nothing writes it.
  std::optional<std::string> available_update() const { return available_update_.get(); }

 private:
  std::atomic<bool> check_running_{false};
  std::atomic<bool> install_running_{false};
  std::atomic<bool> in_progress_{false};
  app::Guarded<std::optional<std::string>> available_update_;
};

}  // namespace quillo::update
