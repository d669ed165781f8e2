#pragma once
#include <string>

#include "base/error.h"

namespace base {

/// An open lock file. The lock (if taken) goes with the descriptor: when this object is
/// destroyed, or the process ends in any way, the file is free again.
class LockFile {
 public:
  LockFile() = default;
  ~LockFile();
  LockFile(LockFile&& o) noexcept;
  LockFile& operator=(LockFile&& o) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  /// Opens (creating with mode 0600 when missing) the lock file at `path`; takes no lock.
  static Result<LockFile> Open(const std::string& path);
  /// Takes the exclusive lock, waiting for whoever holds it.
  Result<void> Lock();
  /// Takes the exclusive lock if it is free; false when another holds it.
  Result<bool> TryLock();

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace base
