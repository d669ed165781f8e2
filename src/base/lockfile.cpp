#include "base/lockfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/sys.h"

namespace base {

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

LockFile::LockFile(LockFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

Result<LockFile> LockFile::Open(const std::string& path) {
  LockFile f;
  f.path_ = path;
  // Never through a link: a lock file is ours to create, and a link planted in its place
  // must not make us create or truncate a file elsewhere.
  f.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (f.fd_ < 0 && (errno == EACCES || errno == EROFS)) {
    // A lock file we may only read still locks. When there is none to read, the reason we
    // could not create it is the one worth telling.
    const int createErr = errno;
    f.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (f.fd_ < 0) return ErrnoError("open " + path, createErr);
  }
  if (f.fd_ < 0) return ErrnoError("open " + path, errno);
  struct stat st {};
  if (::fstat(f.fd_, &st) != 0) return ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error(path + " is not a regular file");
  return f;
}

Result<void> LockFile::Lock() {
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return ErrnoError("lock " + path_, errno);
  }
  return Ok();
}

Result<bool> LockFile::TryLock() {
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return ErrnoError("lock " + path_, errno);
  }
}

}  // namespace base
