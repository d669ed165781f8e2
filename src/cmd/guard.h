#pragma once
// What keeps runs of the tool from undoing each other: the lock of one sync per cache and
// domain, and the check that an upload URL names the place the user meant before anything
// is sent. (The lock around every change of the configuration file is the config's.)
#include <string>

#include "base/error.h"
#include "base/lockfile.h"

namespace cmd {

/// The lock file of the syncs of `domain` on the cache at `cachePath`: in the cache's folder,
/// named after the cache file and the domain (bytes other than letters, digits, ".", "-" and
/// "_" written as %XX; a domain too long for one name cut and completed by a hash of it).
std::string SyncLockPath(const std::string& cachePath, const std::string& domain);

/// Takes the lock of the syncs of `domain` on the cache at `cachePath` for as long as the
/// returned object lives, and records this process's id in it. When another sync holds
/// it: "another sync for <domain> is using <cachePath> (pid <pid>); wait for it or pass
/// another --cache", at once.
base::Result<base::LockFile> LockSync(const std::string& cachePath, const std::string& domain);

/// Refuses an upload URL that does not parse: "invalid upload URL <quoted url>: <reason>".
/// Checked before anything is sent, so a typing mistake never sends the token elsewhere.
base::Result<void> CheckUploadURL(const std::string& url);

}  // namespace cmd
