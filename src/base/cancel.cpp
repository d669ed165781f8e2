#include "base/cancel.h"

namespace base {

void Cancel::Fire() {
  {
    std::lock_guard lock(mu_);
    fired_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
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
