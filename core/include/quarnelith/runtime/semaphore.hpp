// A FIFO, multi-unit, cancellable counting semaphore and the permits it hands out.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "quarnelith/error.hpp"
#include "quarnelith/runtime/cancel.hpp"

namespace quarnelith::runtime {

namespace detail {
struct SemaphoreState;
}

// Units held from a Semaphore; they go back when the permit is dropped or released.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

  std::size_t units() const { return units_; }
  void release();

 private:
  friend class Semaphore;
  Permit(std::shared_ptr<detail::SemaphoreState> state, std::size_t units);
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t units_ = 0;
};

// How a semaphore chooses among its waiters.
enum class SemaphoreOrder {
  // Strictly first come, first served: a waiter for many units holds back everybody behind it
  // until it is served, so small requests never starve a large one.
  fifo,
  // Freed units go to whichever thread asks first, a running one rather than a sleeping waiter
  // that would hold them idle while it wakes up. For short holds of single units, where the
  // wake-up would otherwise cost more than the work it guards.
  first_free,
};

// A counting semaphore, by default first come, first served (see SemaphoreOrder). A request
// for more units than the semaphore has in all is refused with an internal error (it could
// never be served); callers clamp to total() when that is what they mean. A request for 0
// units is granted at once with an empty permit.
class Semaphore {
 public:
  explicit Semaphore(std::size_t units, SemaphoreOrder order = SemaphoreOrder::fifo);

  std::size_t total() const;
  std::size_t available() const;
  std::size_t waiting() const;

  // Waits for `units`. The cancelled error when `token` is cancelled before the units are
  // granted, or when the semaphore is closed.
  Result<Permit> acquire(std::size_t units, const CancelToken& token);
  // A plain wait; fails only when the semaphore is closed (cancelled error) or for a refused
  // request.
  Result<Permit> acquire(std::size_t units);
  // Grants at once when enough units are free and (first come, first served) no one waits.
  std::optional<Permit> try_acquire(std::size_t units);

  // Fails every waiter and every later acquire with the cancelled error.
  void close();

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace quarnelith::runtime
