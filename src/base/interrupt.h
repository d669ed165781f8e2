#pragma once
#include <atomic>
#include <csignal>
#include <thread>

#include "base/cancel.h"

namespace base {

/// While alive, turns an interrupt (SIGINT, SIGTERM or SIGHUP) into a cancellation: the first one fires
/// `cancel`, a second one ends the process at once, as the signal's default action does.
/// Outside its life the signals keep their usual effect; a signal the process was started
/// ignoring stays ignored. Build it on the thread that later starts the workers and before it
/// starts them: they inherit the blocked signals, so only its own watcher takes them.
class InterruptScope {
 public:
  explicit InterruptScope(Cancel& cancel);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  /// While `immediate`, an interrupt ends the process at once, as the signal's default action
  /// does: for a wait on the user, where an orderly stop could not be noticed.
  void SetImmediate(bool immediate) { immediate_.store(immediate); }

  /// True once an interrupt has fired the signal.
  bool Interrupted() const { return interrupted_.load(); }
  /// The signal that fired it (SIGINT, SIGTERM or SIGHUP); 0 before.
  int Signal() const { return signal_.load(); }

 private:
  void watch();

  Cancel& cancel_;
  sigset_t old_{};
  int signalFd_ = -1;
  int stopFd_ = -1;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> immediate_{false};
  std::atomic<int> signal_{0};
  std::thread watcher_;
};

}  // namespace base
