#include "cmd/termio.h"

#include <pthread.h>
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

// What the signal handlers need: the settings to put back, and the quiet ones to apply
// again after a stop. Set while the handled signals are blocked, before the handlers are
// installed, and cleared only after they are removed, so a handler only ever sees a
// complete copy.
struct termios gSaved, gQuiet;
volatile sig_atomic_t gFd = -1;

// The keyboard's Ctrl-C and Ctrl-\, a kill, and a closed terminal window end the process;
// Ctrl-Z stops it and fg (or bg) continues it.
constexpr int kEndSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
constexpr int kHandled[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT};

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

// fg: echo goes off again before the next key is read. A job continued in the background
// leaves the terminal alone (changing it would stop the job again); its read stops it,
// and the fg that follows brings it here once more.
extern "C" void hideInputAgain(int) {
  const int savedErrno = errno;
  int fd = gFd;
  if (fd >= 0 && ::tcgetpgrp(fd) == ::getpgrp()) ::tcsetattr(fd, TCSANOW, &gQuiet);
  errno = savedErrno;
}

// Ctrl-Z: the shell the user comes back to must echo, so the terminal is put back before
// the process stops as it would have; the handler then stays in place for the next stop.
extern "C" void restoreTerminalAndStop(int) {
  const int savedErrno = errno;
  int fd = gFd;
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &gSaved);
  struct sigaction dfl {}, mine {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGTSTP, &dfl, &mine);
  ::raise(SIGTSTP);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTSTP);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);  // stopped here until continued
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  ::sigaction(SIGTSTP, &mine, nullptr);
  // A process group without a job-control shell above it is never stopped (the kernel
  // drops the signal): the read goes on, and must stay hidden.
  hideInputAgain(0);
  errno = savedErrno;
}

// Blocks the handled signals for its lifetime: the settings and the handlers change
// together, as one step, for every signal.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kHandled) sigaddset(&set, s);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};

/// Hides the input for its lifetime: no echo, and no line editing by the terminal, whose
/// canonical mode would cut a line at its own limit (4095 bytes) without a word. The
/// destructor puts the saved settings back and removes the signal handlers in one step.
class QuietInputGuard {
 public:
  explicit QuietInputGuard(int fd) : fd_(fd) {}
  QuietInputGuard(const QuietInputGuard&) = delete;
  QuietInputGuard& operator=(const QuietInputGuard&) = delete;

  base::Result<void> Engage() {
    struct termios saved;
    if (::tcgetattr(fd_, &saved) != 0) return base::ErrnoError("failed to read terminal settings", errno);
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
    quiet.c_lflag |= ISIG;  // Ctrl-C and Ctrl-Z keep working
    quiet.c_iflag |= ICRNL;
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    SignalsHeld held;
    gSaved = saved;
    gQuiet = quiet;
    gFd = fd_;
    installHandlers();
    if (::tcsetattr(fd_, TCSANOW, &quiet) != 0) {
      int code = errno;
      removeHandlers();
      gFd = -1;
      return base::ErrnoError("failed to turn off terminal echo", code);
    }
    erase_ = saved.c_cc[VERASE];
    kill_ = saved.c_cc[VKILL];
    eof_ = saved.c_cc[VEOF];
    engaged_ = true;
    return base::Ok();
  }

  ~QuietInputGuard() {
    if (!engaged_) return;
    SignalsHeld held;
    struct termios saved = gSaved;
    while (::tcsetattr(fd_, TCSANOW, &saved) != 0 && errno == EINTR) {
    }
    removeHandlers();
    gFd = -1;
  }

  // The editing keys of the user's terminal, which the terminal no longer handles itself.
  cc_t erase_ = 0x7f, kill_ = 0x15, eof_ = 0x04;

 private:
  void installHandlers() {
    for (size_t i = 0; i < std::size(kHandled); ++i) {
      const int sig = kHandled[i];
      struct sigaction act {};
      act.sa_handler = sig == SIGTSTP ? restoreTerminalAndStop : sig == SIGCONT ? hideInputAgain
                                                                                : restoreTerminalAndRedeliver;
      sigemptyset(&act.sa_mask);
      // A stop waits for the continue: SIGCONT must get through while SIGTSTP's handler waits.
      if (sig != SIGCONT) {
        for (int s : kEndSignals) sigaddset(&act.sa_mask, s);
      }
      installed_[i] = false;
      if (::sigaction(sig, nullptr, &old_[i]) != 0) continue;
      // A signal ignored when we started (nohup, a background job, a shell without job
      // control) stays ignored.
      if (old_[i].sa_handler == SIG_IGN && !(old_[i].sa_flags & SA_SIGINFO)) continue;
      installed_[i] = ::sigaction(sig, &act, nullptr) == 0;
    }
  }

  void removeHandlers() {
    for (size_t i = 0; i < std::size(kHandled); ++i) {
      if (installed_[i]) ::sigaction(kHandled[i], &old_[i], nullptr);
      installed_[i] = false;
    }
  }

  int fd_;
  bool engaged_ = false;
  struct sigaction old_[std::size(kHandled)] {};
  bool installed_[std::size(kHandled)] = {};
};

// Drops the last character typed: its UTF-8 continuation bytes and its first byte.
void eraseLast(std::string& line) {
  while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) line.pop_back();
  if (!line.empty()) line.pop_back();
}

}  // namespace

base::Result<std::string> ReadLineNoEcho(int fd, size_t maxBytes) {
  QuietInputGuard guard(fd);
  TRY(guard.Engage());
  std::string line;
  size_t dropped = 0;  // bytes of an overlong line that were read but not kept
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;  // a stop and continue, among others
      return base::ErrnoError("failed to read from terminal", errno);
    }
    const auto u = static_cast<unsigned char>(c);
    if (n == 0 || (u == guard.eof_ && u != 0)) {
      // End of input (Ctrl-D): what was typed so far counts as the line.
      if (line.empty() && dropped == 0) return ErrEOF();
      return line;
    }
    if (c == '\n' || c == '\r') return line;
    if ((u == guard.erase_ && u != 0) || c == '\b') {
      if (dropped == 0) eraseLast(line);
      continue;
    }
    if (u == guard.kill_ && u != 0) {
      line.clear();
      dropped = 0;
      continue;
    }
    // The rest of an overlong line is still read, so that it does not reach the shell.
    if (line.size() <= maxBytes) {
      line.push_back(c);
    } else {
      ++dropped;
    }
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
