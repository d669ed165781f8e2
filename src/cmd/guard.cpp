#include "cmd/guard.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "base/sys.h"
#include "http/url.h"

namespace cmd {

namespace {

// A file name may hold 255 bytes; the lock file's name is the cache's, the domain and ".lock".
constexpr size_t kNameMax = 255;

// A lock file's content is only the holder's pid; more than this is not one of ours.
constexpr size_t kPidTextMax = 32;

// The holder writes its pid right after it takes the lock; one that is seen in that moment
// is read again a few times before the message makes do without.
constexpr int kPidReadTries = 20;
constexpr std::chrono::milliseconds kPidReadPause{5};

bool safeByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// FNV-1a: only tells apart domains whose names had to be cut, no security asked of it.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The pid recorded in a lock file, or -1 when there is none (yet).
int64_t readPid(int fd) {
  char buf[kPidTextMax];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return -1;
  size_t len = static_cast<size_t>(n);
  while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == ' ')) --len;
  int64_t pid = -1;
  auto [end, ec] = std::from_chars(buf, buf + len, pid);
  if (ec != std::errc() || end != buf + len || pid <= 0) return -1;
  return pid;
}

}  // namespace

std::string SyncLockPath(const std::string& cachePath, const std::string& domain) {
  std::string escaped;
  for (unsigned char c : domain) {
    if (safeByte(c)) {
      escaped += static_cast<char>(c);
    } else {
      escaped += base::Sprintf("%%%02X", c);
    }
  }
  const std::string tail = ".lock";
  std::string name = base::BaseName(cachePath) + "." + escaped;
  if (name.size() + tail.size() > kNameMax) {
    // Cut, and told apart from every other domain with the same beginning by its hash.
    std::string hash = base::Sprintf("~%016llx", static_cast<unsigned long long>(fnv1a(domain)));
    name = name.substr(0, kNameMax - hash.size() - tail.size()) + hash;
  }
  name += tail;
  return base::JoinPath(base::DirName(cachePath), name);
}

base::Result<base::LockFile> LockSync(const std::string& cachePath, const std::string& domain) {
  const std::string path = SyncLockPath(cachePath, domain);
  const std::string lockFailed = "failed to lock " + path;
  base::Result<base::LockFile> lock = base::LockFile::Open(path);
  if (!lock) return lock.error().Wrap(lockFailed);
  base::Result<bool> taken = lock->TryLock();
  if (!taken) return taken.error().Wrap(lockFailed);
  if (!*taken) {
    int64_t pid = readPid(lock->fd());
    for (int i = 0; pid < 0 && i < kPidReadTries; ++i) {
      std::this_thread::sleep_for(kPidReadPause);
      pid = readPid(lock->fd());
    }
    return base::Error(base::Sprintf("another sync for %s is using %s (pid %lld); wait for it or pass another --cache",
                                     domain.c_str(), cachePath.c_str(), static_cast<long long>(pid < 0 ? 0 : pid)));
  }
  // Who holds it, for the message of a sync that finds it taken. Best effort: a lock file
  // we may only read still locks.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lock->fd(), 0) == 0) (void)!::pwrite(lock->fd(), pid.data(), pid.size(), 0);
  return std::move(*lock);
}

base::Result<void> CheckUploadURL(const std::string& url) {
  base::Result<http::URL> parsed = http::ParseURL(url);
  if (!parsed) return parsed.error().Wrap("invalid upload URL " + base::Quote(url));
  return base::Ok();
}

}  // namespace cmd
