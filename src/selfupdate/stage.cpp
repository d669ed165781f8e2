// Download, staging and replacement of the running executable.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>

#include "base/file.h"
#include "base/strings.h"
#include "base/sys.h"
#include "http/client.h"
#include "selfupdate/digest.h"
#include "selfupdate/internal.h"

extern char** environ;

namespace selfupdate {

namespace {

constexpr const char* kStagedPrefix = ".kelvane-cli-upgrade-";
// Error pages are small: holding the first bytes in memory until the status is known
// keeps them off the disk.
constexpr size_t kHoldBytes = 64 * 1024;
// A staged file this old belongs to no upgrade still running: one that was killed left it.
constexpr time_t kStaleSeconds = 60 * 60;

bool permissionDenied(const base::Error& err) {
  int e = base::ErrnoOf(err);
  return e == EACCES || e == EPERM;
}

// Removes staged downloads in `dir` that killed upgrades left behind. Only regular files with
// our prefix that are older than an hour: a younger one may belong to an upgrade running now.
void removeStale(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const time_t now = ::time(nullptr);
  while (dirent* e = ::readdir(d)) {
    if (!base::HasPrefix(e->d_name, kStagedPrefix)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - st.st_mtim.tv_sec > kStaleSeconds) (void)::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

constexpr std::string_view kVersionPrefix = "kelvane-cli version ";

// The version line a build of this program prints for "--version". The version itself is
// one word of printable characters; anything else (a shell's complaint, a help text, some
// other program's banner) is no sign that the build will work here.
std::optional<std::string> versionLine(std::string_view out) {
  for (std::string_view rest = out; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!base::HasPrefix(line, kVersionPrefix)) continue;
    std::string_view version = line.substr(kVersionPrefix.size());
    bool word = !version.empty() && version.size() <= 64 &&
                std::all_of(version.begin(), version.end(), [](char c) { return c > ' ' && c < 0x7f; });
    if (word) return std::string(line);
  }
  return std::nullopt;
}

// What a failed build said, for the error: its first line, cut short and quoted, so that
// nothing it printed reaches the terminal raw.
std::string shownOutput(std::string_view out) {
  std::string_view text = base::TrimSpace(out);
  text = base::TrimSpace(text.substr(0, text.find('\n')));
  if (text.size() > 200) text = text.substr(0, 200);
  return text.empty() ? std::string() : base::Quote(text);
}

}  // namespace

base::Error permissionHint(const std::string& path, const base::Error& err) {
  std::string text = base::Sprintf("cannot replace %s: %s", path.c_str(), err.text().c_str());
  if (permissionDenied(err)) {
    text += "\nTry again with elevated permissions, or reinstall with the install script into a directory you own";
  }
  return base::Error(std::move(text), err);
}

base::Result<void> Download(const Options& opts, Status& st) {
  const std::string dir = base::DirName(st.ExecutablePath);
  removeStale(dir);
  auto c = effectiveClient(opts);

  sha256 hash;
  auto cannotWrite = [&](const base::Error& cause) {
    std::string text = base::Sprintf("cannot write to %s: %s", dir.c_str(), cause.text().c_str());
    if (permissionDenied(cause)) {
      text += "\nkelvane-cli is installed in a directory you do not own. Re-run with elevated permissions, "
              "or reinstall with the install script into a directory you own";
    }
    return base::Error(std::move(text), cause);
  };

  // The client hands over the body before it tells the status. So that an error page
  // never reaches the disk, the first bytes are held in memory and the file is created
  // only when the body outgrows them or the status turns out to be 200. A failure to
  // create or write stops the transfer; it is reported once the status is known.
  base::StagedFile file;
  std::string held;
  std::optional<base::Error> createErr, writeErr;
  int64_t received = 0;
  bool tooLarge = false;
  auto create = [&] {
    auto made = base::StagedFile::Create(dir, kStagedPrefix, 0600);
    if (!made) {
      // cannotWrite names the folder already: only the cause is kept.
      createErr = base::ErrnoError("", base::ErrnoOf(made.error()));
      return false;
    }
    file = std::move(*made);
    return true;
  };
  auto sink = [&](const char* data, size_t len) {
    // A server that sends without end must not fill the disk beside the executable.
    received += static_cast<int64_t>(len);
    if (received > opts.MaxBuildBytes) {
      tooLarge = true;
      return false;
    }
    hash.update(data, len);
    if (!file.IsOpen()) {
      held.append(data, len);
      if (held.size() < kHoldBytes) return true;
      if (!create()) return false;
      data = held.data(), len = held.size();
    }
    auto w = file.Write(std::string_view(data, len));
    held.clear();
    if (!w) {
      writeErr = w.error();
      return false;
    }
    return true;
  };

  http::Request req;
  req.url = st.DownloadURL;
  req.followRedirects = true;  // the checksum, not the address, vouches for the content
  auto resp = c->Do(req, sink);
  if (tooLarge) {
    return base::Error(base::Sprintf("published build is larger than %lld bytes", static_cast<long long>(opts.MaxBuildBytes)));
  }
  if (!resp) return resp.error().Wrap("could not download " + st.DownloadURL);
  if (resp->code != 200) {
    return base::Error(base::Sprintf("%s returned %s", st.DownloadURL.c_str(), resp->status.c_str()));
  }
  if (!file.IsOpen() && !createErr) create();
  if (createErr) return cannotWrite(*createErr);
  if (!writeErr && resp->bodyError) writeErr = resp->bodyError;
  if (!writeErr && !held.empty()) {
    auto w = file.Write(held);
    if (!w) writeErr = w.error();
  }
  // The rename that follows must not publish a file whose bytes are still in flight.
  if (!writeErr) {
    if (auto synced = file.Sync(); !synced) writeErr = base::ErrnoError("fsync " + file.Path(), base::ErrnoOf(synced.error()));
  }
  if (writeErr) return writeErr->Wrap("download failed");
  TRY(file.Close());

  std::string got = hash.hex();
  if (got != st.PublishedSum) {
    return base::Error(base::Sprintf("checksum mismatch: expected %s, got %s", st.PublishedSum.c_str(), got.c_str()));
  }
  if (::chmod(file.Path().c_str(), 0755) != 0) return base::ErrnoError("chmod " + file.Path(), errno);
  st.stagedPath = file.Keep();
  return base::Ok();
}

base::Result<std::string> StagedVersion(const Status& st, std::chrono::milliseconds limit) {
  if (st.stagedPath.empty()) return base::Error("nothing staged");
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::ErrnoError("cannot start it: pipe", errno);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  // We ignore SIGPIPE for ourselves; the build we start gets the usual signal handling.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, dflt;
  sigemptyset(&none);
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  // A group of its own, so that a build that hangs is stopped with whatever it started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::string path = st.stagedPath;
  std::string arg = "--version";
  char* argv[] = {path.data(), arg.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    // A text file, or a build for another processor, is refused by the kernel here.
    return base::ErrnoError("cannot start it", rc);
  }
  std::string out;
  char buf[4096];
  bool timedOut = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    struct pollfd pfd {p[0], POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    ssize_t k = ::read(p[0], buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    // A version is one short line; a build that floods us is no answer.
    if (out.size() < 64 * 1024) out.append(buf, static_cast<size_t>(k));
  }
  ::close(p[0]);
  int status = 0;
  if (!timedOut) {
    // The output ended; the build gets the rest of its time to exit.
    for (;;) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) return base::ErrnoError("cannot wait for it", errno);
      if (std::chrono::steady_clock::now() >= deadline) {
        timedOut = true;
        break;
      }
      ::usleep(10'000);
    }
  }
  if (timedOut) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return base::Error(base::Sprintf("it did not finish within %lld ms", static_cast<long long>(limit.count())));
  }
  if (WIFSIGNALED(status)) return base::Error(base::Sprintf("it was ended by signal %d", WTERMSIG(status)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string text = base::Sprintf("it exited with status %d", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    if (std::string said = shownOutput(out); !said.empty()) text += ": " + said;
    return base::Error(std::move(text));
  }
  if (auto line = versionLine(out)) return *line;
  std::string said = shownOutput(out);
  return base::Error("it printed " + (said.empty() ? std::string("nothing") : said) + ", not a version line of kelvane-cli");
}

void Discard(Status& st) {
  if (st.stagedPath.empty()) return;
  ::unlink(std::exchange(st.stagedPath, std::string()).c_str());
}

base::Result<void> Apply(Status& st) {
  if (st.stagedPath.empty()) return base::Error("nothing staged; call Download first");
  // Whatever happens below, nothing stays staged: a failed rename removes the file.
  std::string staged = std::exchange(st.stagedPath, std::string());
  if (auto renamed = base::RenameDurably(staged, st.ExecutablePath); !renamed) {
    ::unlink(staged.c_str());
    return permissionHint(st.ExecutablePath, base::ErrnoError("", base::ErrnoOf(renamed.error())));
  }
  return base::Ok();
}

}  // namespace selfupdate
