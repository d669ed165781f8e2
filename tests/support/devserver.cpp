#include "support/devserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/process.h"

extern char** environ;

namespace testsupport {

namespace {

// Reads up to the first line end from `fd` within `timeout`; "" on time-out or end of input.
std::string readFirstLine(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    struct pollfd p = {fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return "";
    char c;
    ssize_t k = ::read(fd, &c, 1);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return "";
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

DevServer::DevServer(std::vector<std::string> extraArgs, bool serviceNames) {
  std::vector<std::string> args = {DevserverPath(), "--listen", "127.0.0.1:0", "--root", dir_.path()};
  if (!serviceNames) args.push_back("--accept-any-name");
  // Tokens go through a file, never the process listing.
  std::string tokens;
  for (size_t i = 0; i < extraArgs.size(); ++i) {
    if (extraArgs[i] == "--token" && i + 1 < extraArgs.size()) {
      tokens += extraArgs[++i] + "\n";
    } else {
      args.push_back(extraArgs[i]);
    }
  }
  if (!tokens.empty()) {
    std::string file = tokenDir_.path() + "/tokens";
    WriteFile(file, tokens);
    args.push_back("--token-file");
    args.push_back(file);
  }
  std::vector<char*> argv = ExecStrings(args);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("DevServer: pipe failed");
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("DevServer: fork failed");
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec. A test process that dies without
    // running destructors must not leave the server behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(127);
    ::dup2(out[1], 1);
    ::execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  ::close(out[1]);
  pid_ = pid;
  url_ = readFirstLine(out[0], std::chrono::seconds(10));
  ::close(out[0]);
  if (url_.empty()) {
    stop();
    throw std::runtime_error("DevServer: " + args[0] + " did not print its URL (see its standard error)");
  }
}

DevServer::~DevServer() { stop(); }

void DevServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // The server ends within about two seconds of SIGTERM; SIGKILL only if it hangs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

}  // namespace testsupport
