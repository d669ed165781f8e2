#include "cmd/termio.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <string>

#include "base/sys.h"

namespace cmd {

const base::Error& ErrEOF() {
  static const base::Error err("EOF");
  return err;
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

namespace {

// What the signal handler needs to put the terminal back. Set before the handlers are
// installed and cleared after they are removed, so the handler only ever sees a
// complete copy.
struct termios gSaved;
volatile sig_atomic_t gFd = -1;

// The keyboard's Ctrl-C and Ctrl-\, a kill, and a closed terminal window.
constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// Without this, Ctrl-C at the hidden prompt would end the process with echo still off
// and leave the user's shell typing blind. Only async-signal-safe calls here.
extern "C" void restoreTerminalAndRedeliver(int sig) {
  int fd = gFd;
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &gSaved);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // The signal is blocked while its handler runs; unblocking it after raising delivers
  // it at once with the default action, which ends the process as it would have.
  ::raise(sig);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

/// Turns the terminal's echo off for its lifetime. The destructor puts the saved settings
/// back first and only then removes the signal handlers, so there is no moment in which
/// echo is off and a signal would end the process without restoring it.
class EchoOffGuard {
 public:
  explicit EchoOffGuard(int fd) : fd_(fd) {}
  EchoOffGuard(const EchoOffGuard&) = delete;
  EchoOffGuard& operator=(const EchoOffGuard&) = delete;

  base::Result<void> Engage() {
    struct termios saved;
    if (::tcgetattr(fd_, &saved) != 0) return base::ErrnoError("failed to read terminal settings", errno);
    gSaved = saved;
    gFd = fd_;
    installHandlers();
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    if (::tcsetattr(fd_, TCSANOW, &quiet) != 0) {
      int code = errno;
      removeHandlers();
      gFd = -1;
      return base::ErrnoError("failed to turn off terminal echo", code);
    }
    engaged_ = true;
    return base::Ok();
  }

  ~EchoOffGuard() {
    if (!engaged_) return;
    struct termios saved = gSaved;
    while (::tcsetattr(fd_, TCSANOW, &saved) != 0 && errno == EINTR) {
    }
    removeHandlers();
    gFd = -1;
  }

 private:
  void installHandlers() {
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      struct sigaction act {};
      act.sa_handler = restoreTerminalAndRedeliver;
      sigemptyset(&act.sa_mask);
      for (int s : kSignals) sigaddset(&act.sa_mask, s);
      installed_[i] = false;
      if (::sigaction(kSignals[i], nullptr, &old_[i]) != 0) continue;
      // A signal ignored when we started (nohup, a background job) stays ignored.
      if (old_[i].sa_handler == SIG_IGN && !(old_[i].sa_flags & SA_SIGINFO)) continue;
      installed_[i] = ::sigaction(kSignals[i], &act, nullptr) == 0;
    }
  }

  void removeHandlers() {
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      if (installed_[i]) ::sigaction(kSignals[i], &old_[i], nullptr);
      installed_[i] = false;
    }
  }

  int fd_;
  bool engaged_ = false;
  struct sigaction old_[std::size(kSignals)] {};
  bool installed_[std::size(kSignals)] = {};
};

}  // namespace

base::Result<std::string> ReadLineNoEcho(int fd, size_t maxBytes) {
  EchoOffGuard guard(fd);
  TRY(guard.Engage());
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("failed to read from terminal", errno);
    }
    if (n == 0) {
      // End of input (Ctrl-D): what was typed so far counts as the line.
      if (line.empty()) return ErrEOF();
      return line;
    }
    if (c == '\n') return line;
    // The rest of an overlong line is still read, so that it does not reach the shell.
    if (line.size() <= maxBytes) line.push_back(c);
  }
}

LineRead ReadLine(std::istream& in, size_t maxBytes) {
  LineRead r;
  for (;;) {
    int c = in.get();
    if (c == std::char_traits<char>::eof()) {
      if (in.bad()) {
        r.error = base::Error("failed to read standard input");
      } else {
        r.error = ErrEOF();
      }
      break;
    }
    if (c == '\n') break;
    r.text.push_back(static_cast<char>(c));
    if (r.text.size() > maxBytes) break;
  }
  return r;
}

}  // namespace cmd
