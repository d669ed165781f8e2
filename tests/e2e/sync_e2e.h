#pragma once
// Helpers shared by the sync end-to-end tests: a private home for the tool, a domain with a
// stored token, a loopback storage server, and readers for the log and the cache.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "db/database.h"
#include "support/devserver.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace synctest {

inline constexpr const char* kDomain = "team-archive";
inline constexpr const char* kToken = "e2e-secret-token-7f3a";

/// True when `line` starts with the log's "YYYY/MM/DD HH:MM:SS " prefix. Checked by hand
/// rather than with <regex>: this header is in every e2e file, and the regex templates cost
/// each of them seconds of compiling.
inline bool HasLogPrefix(std::string_view line) {
  static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

/// The log lines of a run without their "YYYY/MM/DD HH:MM:SS " prefix; lines without the
/// prefix (the error line, warnings) are kept as they are.
inline std::vector<std::string> LogLines(const std::string& err) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < err.size()) {
    size_t nl = err.find('\n', start);
    if (nl == std::string::npos) nl = err.size();
    std::string line = err.substr(start, nl - start);
    out.push_back(HasLogPrefix(line) ? line.substr(20) : line);
    start = nl + 1;
  }
  return out;
}

inline bool HasLine(const std::vector<std::string>& lines, const std::string& want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

inline size_t CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                           [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

/// Index of the first line equal to `want`, or -1.
inline int IndexOf(const std::vector<std::string>& lines, const std::string& want) {
  auto it = std::find(lines.begin(), lines.end(), want);
  return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
}

/// Polls `pred` every 10 ms for up to 60 s; true as soon as it holds.
inline bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 6000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

/// Sets a file's modification time (whole seconds).
inline void SetMtime(const std::string& path, time_t sec) {
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

/// Writes n files f00.txt, f01.txt, ... in `dir`, each of its own length and letter, and
/// returns their names in order.
inline std::vector<std::string> WriteFiles(const testsupport::TempDir& dir, int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    names.push_back(base::Sprintf("f%02d.txt", i));
    testsupport::WriteFile(dir / names.back(),
                           std::string(static_cast<size_t>(50 + 7 * i), static_cast<char>('a' + i % 26)));
  }
  return names;
}

/// A private home with XDG_CONFIG_HOME inside it and a stored token for kDomain, so no
/// token is ever put on a command line.
class Home {
 public:
  Home() {
    testsupport::WriteFile(configPath(), std::string(R"({"tokens":{"team_archive":")") + kToken + "\"}}");
    ::chmod(configPath().c_str(), 0600);
  }
  std::string configDir() const { return dir_ / ".config"; }
  std::string configPath() const { return configDir() + "/kelvane-cli/config.json"; }
  std::string cachePath() const { return configDir() + "/kelvane-cli/kelvane-cli.cache"; }
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& rel) const { return dir_ / rel; }

  testsupport::ProcessOptions Options(std::string input = "") const {
    testsupport::ProcessOptions o;
    o.env["HOME"] = dir_.path();
    o.env["XDG_CONFIG_HOME"] = configDir();
    o.input = std::move(input);
    return o;
  }

  /// Runs `kelvane-cli sync <dir> -d kDomain --upload-url <server>/v1/upload <extra...>`.
  testsupport::ProcessResult Sync(const testsupport::DevServer& server, const std::string& dir,
                                  std::vector<std::string> extra = {}, std::string input = "") const {
    std::vector<std::string> args{"sync", dir, "-d", kDomain, "--upload-url", server.url() + "/v1/upload"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testsupport::RunCli(args, Options(std::move(input)));
  }

  /// Opens the cache the tool wrote, for inspecting rows.
  std::unique_ptr<db::Manager> OpenCache() const {
    auto h = db::OpenHandle(cachePath());
    if (!h) {
      ADD_FAILURE() << h.error().text();
      return nullptr;
    }
    auto m = db::NewManager(std::move(*h));
    if (!m) {
      ADD_FAILURE() << m.error().text();
      return nullptr;
    }
    return std::move(*m);
  }

 private:
  testsupport::TempDir dir_;
};

/// The cache row of `abs` under kDomain; fails the test when there is none.
inline db::FileRecord Row(db::Manager& m, const std::string& abs) {
  auto r = m.GetFileStatus(kDomain, abs);
  if (!r) {
    ADD_FAILURE() << abs << ": " << r.error().text();
    return {};
  }
  return *r;
}

/// The file the server stored for an alias of kDomain.
inline std::string Stored(const testsupport::DevServer& server, const std::string& alias) {
  return server.root() + "/" + kDomain + "/" + alias;
}

/// A child process whose standard error is read line by line while it runs, so a test can
/// act (kill it) at a chosen point of its log.
class Spawned {
 public:
  // Standard output goes to outFile when one is given, else to /dev/null.
  Spawned(const std::string& path, const std::vector<std::string>& args, const testsupport::ProcessOptions& o,
          const std::string& outFile = "") {
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argStore{path};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv = testsupport::ExecStrings(argStore);
    std::vector<std::string> envStore = testsupport::ChildEnvironment(o);
    std::vector<char*> envp = testsupport::ExecStrings(envStore);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      int out = outFile.empty() ? devnull : ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out < 0 ? devnull : out, 1);
      ::dup2(errPipe[1], 2);
      ::execve(path.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    ::close(errPipe[1]);
    fd_ = errPipe[0];
  }
  ~Spawned() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (fd_ >= 0) ::close(fd_);
  }

  /// Reads standard error until a line satisfies `pred` or the stream ends; true when found.
  bool ReadUntil(const std::function<bool(const std::string&)>& pred) {
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n', scanned_)) != std::string::npos) {
        std::string line = buf_.substr(scanned_, nl - scanned_);
        scanned_ = nl + 1;
        auto stripped = LogLines(line);
        if (!stripped.empty() && pred(stripped[0])) return true;
      }
      char tmp[4096];
      ssize_t n = ::read(fd_, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  void Kill() { ::kill(pid_, SIGKILL); }
  void Signal(int sig) { ::kill(pid_, sig); }

  pid_t pid() const { return pid_; }

  /// Waits for the end; returns the exit status, or 128 + signal.
  int Wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  const std::string& err() const { return buf_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
  size_t scanned_ = 0;
};

}  // namespace synctest
