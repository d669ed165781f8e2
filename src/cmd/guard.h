#pragma once
// What keeps runs of the tool from undoing each other: the lock of one sync per cache and
// domain, the lock around every change of the configuration file, and the check that an
// upload URL names the place the user meant before anything is sent.
#include <functional>
#include <string>

#include "base/error.h"
#include "cmd/app.h"

namespace cmd {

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
  static base::Result<LockFile> Open(const std::string& path);
  /// Takes the exclusive lock, waiting for whoever holds it.
  base::Result<void> Lock();
  /// Takes the exclusive lock if it is free; false when another holds it.
  base::Result<bool> TryLock();

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

/// The lock file of the syncs of `domain` on the cache at `cachePath`: in the cache's folder,
/// named after the cache file and the domain (bytes other than letters, digits, ".", "-" and
/// "_" written as %XX; a domain too long for one name cut and completed by a hash of it).
std::string SyncLockPath(const std::string& cachePath, const std::string& domain);

/// Takes the lock of the syncs of `domain` on the cache at `cachePath` for as long as the
/// returned object lives, and records this process's id in it. When another sync holds
/// it: "another sync for <domain> is using <cachePath> (pid <pid>); wait for it or pass
/// another --cache", at once.
base::Result<LockFile> LockSync(const std::string& cachePath, const std::string& domain);

/// Changes the configuration file at `path` under an exclusive lock on "<path>.lock": reads
/// the file as it is now, lets `change` edit it (it returns whether there is anything to
/// save), and saves it atomically, all before the lock is released. `change` may be called
/// twice (first on an empty configuration when the file's folder does not exist yet, to
/// learn whether anything must be created), so it must only set, not accumulate. Returns the
/// configuration as it now stands on disk. Errors are those of LoadConfig and WriteConfig,
/// or "failed to lock config file <path>: ...".
base::Result<configManager> UpdateConfig(const std::string& path, const std::function<bool(configManager&)>& change);

/// Refuses an upload URL that does not parse: "invalid upload URL <quoted url>: <reason>".
/// Checked before anything is sent, so a typing mistake never sends the token elsewhere.
base::Result<void> CheckUploadURL(const std::string& url);

}  // namespace cmd
