#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "base/error.h"

namespace base {

/// A cancellation signal shared by one command run: fired at most once, waited on
/// together with timers. The tool never fires it, but every wait honours it.
class Cancel {
 public:
  void Fire();
  bool Fired() const { return fired_.load(std::memory_order_acquire); }
  /// Sleeps up to `d`; returns false at once when the signal fires (or had fired).
  bool SleepFor(std::chrono::milliseconds d) const;
  /// Calls `wake` when the signal fires (at once when it has fired already): for a wait the
  /// timers above cannot serve, such as a poll on descriptors. `wake` must be quick and must
  /// not throw; it lives as long as the signal. Like a wait, it leaves the signal as it is.
  void OnFire(std::function<void()> wake) const;
  /// The error that cancelled operations return: "context canceled".
  static const Error& Err();

 private:
  std::atomic<bool> fired_{false};
  // Waiting does not change the signal, so a waiter may hold it const.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<std::function<void()>> wakes_;
};

}  // namespace base
