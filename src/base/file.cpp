/*
 * Reads and writes whole descriptors despite short or interrupted calls, and replaces files by way
 * of a staged copy. A StagedFile owns a descriptor and a path: Create sets both, Write fills the
 * file, and Commit syncs, closes and renames it. An empty path means there is nothing left to
 * remove, which is how Commit, Keep and a move stop Discard from unlinking the file.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include "base/strings.h"
#include "base/sys.h"

namespace base {

namespace {

// Only makes a clash with another run's staged file unlikely; the exclusive creation is
// what keeps two runs apart.
uint32_t randomNumber() {
  uint32_t n = 0;
  // GRND_NONBLOCK makes the call fail instead of waiting when the kernel's random source is not
  // ready; random_device then supplies the number.
  if (::getrandom(&n, sizeof n, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof n)) n = std::random_device{}();
  return n;
}

}  // namespace

Result<void> WriteAll(int fd, std::string_view data, const std::string& shown) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write " + shown, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

const Error& ErrTooLarge() {
  static const Error err("file is larger than allowed");
  return err;
}

Result<std::string> ReadAll(int fd, const std::string& shown, size_t maxBytes) {
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > maxBytes) return ErrTooLarge();
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read " + shown, errno);
    }
    if (n == 0) break;
    // The held size never passes maxBytes, so the subtraction cannot wrap. With a bound of 10 and
    // 8 bytes held, 2 more are accepted and 3 are refused.
    if (static_cast<size_t>(n) > maxBytes - data.size()) return ErrTooLarge();
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Result<void> RenameDurably(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoError("rename " + from + " " + to, errno);
  int dfd = ::open(DirName(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

StagedFile::StagedFile(StagedFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), synced_(o.synced_), path_(std::exchange(o.path_, std::string())) {}

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
  if (this != &o) {
    Discard();
    fd_ = std::exchange(o.fd_, -1);
    synced_ = o.synced_;
    path_ = std::exchange(o.path_, std::string());
  }
  return *this;
}

Result<StagedFile> StagedFile::Create(const std::string& dir, std::string_view namePrefix, mode_t mode) {
  StagedFile f;
  for (int attempt = 0;; ++attempt) {
    std::string path = JoinPath(dir, std::string(namePrefix) + std::to_string(randomNumber()));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      f.fd_ = fd;
      f.path_ = std::move(path);
      break;
    }
    // Only a taken name is worth another try; attempt 100, the 101st name, is the last.
    if (errno != EEXIST || attempt >= 100) return ErrnoError("create temporary file in " + dir, errno);
  }
  // The umask cuts down the mode given to open but not the one given to fchmod. If this fails, f's
  // destructor removes the new file.
  if (::fchmod(f.fd_, mode) != 0) return ErrnoError("chmod " + f.path_, errno);
  return f;
}

Result<void> StagedFile::Write(std::string_view data) { return WriteAll(fd_, data, path_); }

Result<void> StagedFile::Sync() {
  if (::fsync(fd_) != 0) return ErrnoError("sync " + path_, errno);
  synced_ = true;
  return Ok();
}

Result<void> StagedFile::Close() {
  // Given up before the call, because a descriptor whose close failed must not be closed again:
  // its number may already belong to another file.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return ErrnoError("close " + path_, errno);
  return Ok();
}

Result<void> StagedFile::Commit(const std::string& target) {
  Result<void> r = Ok();
  if (IsOpen() && !synced_) r = Sync();
  if (r && IsOpen()) r = Close();
  // Renamed only after the sync, or a crash could leave the target's name on content that never
  // reached the disk.
  if (r) r = RenameDurably(path_, target);
  if (!r) {
    Discard();
    return r;
  }
  path_.clear();
  return Ok();
}

std::string StagedFile::Keep() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return std::exchange(path_, std::string());
}

void StagedFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace base
