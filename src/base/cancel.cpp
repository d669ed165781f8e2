/*
 * Sets a one-way flag under the mutex, then wakes timed sleepers through the condition variable
 * and other waiters through their registered callbacks.
 */
#include "base/cancel.h"

namespace base {

void Cancel::Fire() {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mu_);
    if (!fired_.exchange(true, std::memory_order_acq_rel)) wakes = wakes_;
  }
  cv_.notify_all();
  // Run on a copy with the lock released, so a callback may itself call OnFire without
  // deadlocking.
  for (auto& w : wakes) w();
}

void Cancel::OnFire(std::function<void()> wake) const {
  {
    std::lock_guard lock(mu_);
    if (!Fired()) {
      wakes_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

bool Cancel::SleepFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return Fired(); });
}

const Error& Cancel::Err() {
  static const Error err("context canceled");
  return err;
}

}  // namespace base
