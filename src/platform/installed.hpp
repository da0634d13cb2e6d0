#pragma once
// Installed<T>: the one slot of a platform service (the accessibility backend, the audio host, the
// clipboard, ...). The first use installs the system's own, unless a test or the start-up
// installed another before; every caller then shares that one.
#include <memory>
#include <mutex>
#include <utility>

namespace quillo::platform {

template <class T>
class Installed {
 public:
  using MakeSystem = std::shared_ptr<T> (*)();

  // Constant-initialised at namespace scope, so a service is usable from any static's set-up.
  explicit constexpr Installed(MakeSystem make_system) : make_system_(make_system) {}
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

  std::shared_ptr<T> get() {
    std::lock_guard lock(mutex_);
    if (!service_) service_ = make_system_();
    return service_;
  }

  // Null goes back to the system's, made again at the next use. The one replaced is released
  // after the lock, so its destructor may use the slot.
  void set(std::shared_ptr<T> service) {
    std::lock_guard lock(mutex_);
    service_.swap(service);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<T> service_;
  const MakeSystem make_system_;
};

}  // namespace quillo::platform
