#pragma once
// Semaphore: counted permits, handed to waiters in arrival order.
#include <cstddef>
#include <memory>
#include <optional>

#include "runtime/task.hpp"

namespace quillo::runtime {

namespace detail {
struct SemaphoreState;
}

// One permit; returned to its semaphore when destroyed. The semaphore's state lives as long as
// any permit does.
class Permit {
 public:
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

 private:
  friend class Semaphore;
  explicit Permit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::SemaphoreState> state_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // Waits for a permit; waiters are served first come, first served.
  Task<Permit> acquire();
  // The same with a limit on the run time's clock; nullopt when the time ran out.
  Task<std::optional<Permit>> acquire_for(Duration limit);
  // A permit if one is free now (never ahead of waiters).
  std::optional<Permit> try_acquire();
  std::size_t available() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace quillo::runtime
