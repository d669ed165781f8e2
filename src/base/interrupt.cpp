/*
 * Blocks the interrupt signals and has a watcher thread read them from a signalfd, so the
 * cancellation runs as ordinary code, not inside a signal handler. The destructor wakes the
 * watcher through an eventfd and joins it before it closes the descriptors and restores the old
 * mask.
 */
#include "base/interrupt.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace base {
namespace {

sigset_t interruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);  // the terminal went away: the same orderly stop
  return set;
}

// Ends the process the way the signal's default action would.
[[noreturn]] void dieBy(int sig) {
  std::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  // The watcher inherited the blocked mask, so without this the raised signal would only stay
  // pending.
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  std::raise(sig);
  std::_Exit(128 + sig);
}

}  // namespace

InterruptScope::InterruptScope(Cancel& cancel) : cancel_(cancel) {
  sigset_t set = interruptSignals();
  pthread_sigmask(SIG_BLOCK, &set, &old_);
  signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signalFd_ < 0 || stopFd_ < 0) {
    // Without the descriptors there is no orderly stop: leave the signals as they were.
    if (signalFd_ >= 0) ::close(signalFd_);
    if (stopFd_ >= 0) ::close(stopFd_);
    signalFd_ = stopFd_ = -1;
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    return;
  }
  watcher_ = std::thread([this] { watch(); });
}

InterruptScope::~InterruptScope() {
  if (watcher_.joinable()) {
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    watcher_.join();
  }
  if (signalFd_ >= 0) ::close(signalFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
  // Both are still -1 when the constructor failed, and it has then restored the mask itself.
  if (signalFd_ >= 0 || stopFd_ >= 0) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void InterruptScope::watch() {
  pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info{};
    if (::read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    // The exchange returns the old value: false for the first interrupt, which goes on to fire,
    // and true for the second, which ends the process.
    if (immediate_.load() || interrupted_.exchange(true)) dieBy(static_cast<int>(info.ssi_signo));
    // Stored before Fire, so that code woken by the cancellation already finds the number in
    // Signal().
    signal_.store(static_cast<int>(info.ssi_signo));
    cancel_.Fire();
  }
}

}  // namespace base
