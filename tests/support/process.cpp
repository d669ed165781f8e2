/*
 * Runs a child program for a test, feeds its standard input and collects both output streams and
 * the exit status. RunProcess gets its argument and environment strings ready through
 * ChildEnvironment and ExecStrings, forks, and then serves three pipes from one poll loop until
 * both outputs reach end of file or the deadline passes. RunCli does the same with the path filled
 * in.
 */
#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testsupport {

#ifndef KELVANE_CLI_PATH
// execve does no PATH search, so this bare fallback name is looked up in the child's working
// directory.
#define KELVANE_CLI_PATH "kelvane-cli"
#endif
#ifndef KELVANE_DEVSERVER_PATH
#define KELVANE_DEVSERVER_PATH "kelvane-devserver"
#endif

std::string CliPath() { return KELVANE_CLI_PATH; }
std::string DevserverPath() { return KELVANE_DEVSERVER_PATH; }

std::vector<std::string> ChildEnvironment(const ProcessOptions& opts) {
  std::map<std::string, std::string> envMap;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c"; an entry without
    // '=' is dropped.
    if (eq != std::string::npos) envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Loopback only: never let a proxy setting of the machine catch our test traffic.
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) envMap.erase(v);
  // Nor a token the person running the tests has in their environment.
  envMap.erase("KELVANE_TOKEN");
  // Applied last, so a test can put back on purpose a proxy variable or KELVANE_TOKEN that was
  // removed above.
  for (auto& [k, v] : opts.env) {
    if (v) envMap[k] = *v; else envMap.erase(k);
  }
  std::vector<std::string> out;
  for (auto& [k, v] : envMap) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> ExecStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  // The pointers lead into the caller's strings, so the vector must not grow or change after this.
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& args, const ProcessOptions& opts) {
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps the spare pipe ends out of the new program; a child still holding the
  // write end of its own input would not see end of file. The dup2 copies on 0, 1 and 2 do not
  // carry the flag.
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  // Build argv and the environment before fork.
  std::vector<std::string> argStore{path};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv = ExecStrings(argStore);
  std::vector<std::string> envStore = ChildEnvironment(opts);
  std::vector<char*> envp = ExecStrings(envStore);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::setpgid(0, 0);
    // The setup failures have their own exit codes: 126 for the directory, 125 for the user
    // change, 127 when execve fails.
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) _exit(126);
    if (opts.uid >= 0) {
      auto id = static_cast<uid_t>(opts.uid);
      // Groups and gid go first, because after setuid the process no longer has the right to
      // change them.
      if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) _exit(125);
    }
    ::execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);

  ProcessResult res;
  size_t written = 0;
  int inFd = inPipe[1];
  // With no input the pipe closes at once, so a child that reads sees end of file. Otherwise
  // writes are non-blocking, so a child that is slow to read cannot stop this loop from draining
  // its output.
  if (opts.input.empty()) {
    ::close(inFd);
    inFd = -1;
  } else {
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeoutSeconds);
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    struct pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outOpen) { fds[n] = {outPipe[0], POLLIN, 0}; outIdx = n++; }
    if (errOpen) { fds[n] = {errPipe[0], POLLIN, 0}; errIdx = n++; }
    if (inFd >= 0) { fds[n] = {inFd, POLLOUT, 0}; inIdx = n++; }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The negative pid addresses the process group the child made with setpgid, so its own
    // children in that group die with it.
    if (left.count() <= 0) {
      ::kill(-pid, SIGKILL);
      break;
    }
    int r = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    // An interrupted poll goes on with revents still zero from the setup above, so nothing is read
    // or written in that round.
    if (r < 0 && errno != EINTR) break;
    char buf[65536];
    auto drain = [&](int idx, int fd, std::string& to, bool& open) {
      // POLLHUP counts too: at end of file it can come without POLLIN, and the read returning 0 is
      // what marks the stream closed.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t k = ::read(fd, buf, sizeof buf);
      if (k <= 0) open = false; else to.append(buf, static_cast<size_t>(k));
    };
    drain(outIdx, outPipe[0], res.out, outOpen);
    drain(errIdx, errPipe[0], res.err, errOpen);
    if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t k = ::write(inFd, opts.input.data() + written, opts.input.size() - written);
      if (k > 0) written += static_cast<size_t>(k);
      // A child that closed its input early is no failure: the rest counts as written, and the
      // pipe is closed below.
      if (k < 0 && errno != EAGAIN) written = opts.input.size();
      if (written >= opts.input.size()) {
        ::close(inFd);
        inFd = -1;
      }
    }
  }
  if (inFd >= 0) ::close(inFd);
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child killed at the deadline by SIGKILL (9) gives 128 + 9 = 137.
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return res;
}

ProcessResult RunCli(const std::vector<std::string>& args, const ProcessOptions& opts) {
  return RunProcess(CliPath(), args, opts);
}

}  // namespace testsupport
