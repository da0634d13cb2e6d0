#pragma once
// The browser sign-ins that are under way: one entry per attempt, made when the browser is sent to
// the sign-in page, valid for 10 minutes. A callback link is exchanged only when its `state`
// matches a pending entry, so a page that fires a callback of its own cannot sign the user into a
// foreign account.
//
// Kept in "oauth_pending.json" in the app data folder (mode 0600, written atomically), so that a
// restart inside the window still accepts the callback. Only a SHA-256 digest of each state is
// stored, compared in constant time.
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace quillo::account {

inline constexpr std::chrono::minutes pending_sign_in_lifetime{10};

// The wall clock the expiry reads; tests replace it (an empty function restores the system's).
using WallClock = std::function<std::chrono::system_clock::time_point()>;
void set_wall_clock_for_testing(WallClock clock);

// Records an attempt with `state`, dropping expired entries on the way. An empty state (the
// service gave none, or an empty one) records a state-less attempt: it is bound to this program
// alone and accepts exactly one callback without a state.
std::expected<void, std::string> add_pending_sign_in(std::string_view state);

enum class PendingMatch { none_pending, mismatch, matches };
// How `state` compares with the attempts that have not expired. An empty state matches only a
// state-less attempt, never one recorded with a state.
PendingMatch match_pending_sign_in(std::string_view state);
// As match_pending_sign_in, for a callback about to be exchanged: the attempt that matches is
// spent by it, whatever the exchange's outcome, so a state is good for one exchange and no second
// callback is accepted for it.
PendingMatch accept_pending_sign_in(std::string_view state);

// Forgets every attempt (a sign-in has completed).
void clear_pending_sign_ins();

}  // namespace quillo::account
