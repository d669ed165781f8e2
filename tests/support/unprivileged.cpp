/*
 * Forks a child that sheds root if it has it, runs the function there and pipes back its text
 * behind a one-letter tag.
 */
#include "support/unprivileged.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

ChildOutcome RunUnprivileged(const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return {std::nullopt, "pipe failed"};
  pid_t pid = ::fork();
  if (pid < 0) return {std::nullopt, "fork failed"};
  if (pid == 0) {
    ::close(p[0]);
    std::string msg;
    // The uid goes last: once it is dropped, the process may no longer change its groups or gid.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      msg = std::string("S cannot drop root's rights here: ") + std::strerror(errno);
    } else {
      msg = "O" + fn();
    }
    (void)!::write(p[1], msg.data(), msg.size());
    // Skips the exit handlers and stdio buffers inherited from the parent.
    _exit(0);
  }
  ::close(p[1]);
  std::string msg;
  char buf[4096];
  ssize_t k;
  while ((k = ::read(p[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(k));
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  // Even an empty result arrives as "O", so no bytes means no report.
  if (msg.empty()) return {std::nullopt, "the child reported nothing"};
  if (msg[0] == 'S') return {std::nullopt, msg.substr(2)};
  return {msg.substr(1), ""};
}

}  // namespace testsupport
