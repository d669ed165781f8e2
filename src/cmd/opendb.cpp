#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/strings.h"
#include "base/sys.h"
#include "base/trust.h"
#include "cmd/app.h"
#include "db/database.h"

namespace cmd {

namespace {

// A relative cache path belongs beside the configuration file, not in the working directory,
// so that every run finds the same cache. The configuration's own path may be relative too
// (--config cfg/config.json, a relative HOME): the result is made absolute, so that asking
// again, as sync does for its lock and then for the opening, names the same file. Messages
// show the path in use.
base::Result<void> absoluteCachePath(App& app) {
  if (base::HasPrefix(app.cache, "/")) return base::Ok();
  std::string base = base::DirName(app.config);
  if (!base::HasPrefix(base, "/")) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return base::ErrnoError("failed to resolve cache path " + app.cache, errno);
    base = base::JoinPath(cwd, base);
  }
  app.cache = base::JoinPath(base, app.cache);
  return base::Ok();
}

// The cache names every synced file and what became of it; its rows decide what is sent. A
// file, folder or journal that another user could change is not used, and SQLite is never
// left to create its journal through a link.
base::Result<void> requireTrusted(const std::string& cache) {
  const std::string failed = "failed to open cache at " + cache;
  base::Result<std::string> target = base::TrustedPath(cache);
  if (!target) return target.error().Wrap(failed);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string journal = *target + suffix;
    base::Result<std::string> found = base::TrustedPath(journal);
    if (!found) return found.error().Wrap(failed);
    if (*found != journal) return base::Error(failed + ": refusing " + journal + ": a symbolic link where the cache keeps its journal");
  }
  return base::Ok();
}

// SQLite would open a device or a pipe as well, and create its journal beside it
// (/dev/null-journal). Only a regular file, or none yet, is a cache.
base::Result<void> requireRegularOrMissing(const std::string& cache) {
  struct stat st {};
  if (::stat(cache.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return base::Error("cache path " + cache + " is not a regular file");
  }
  return base::Ok();
}

}  // namespace

base::Result<void> App::resolveCachePath() {
  TRY(absoluteCachePath(*this));

  // Only a folder that is plainly missing is created; any other answer (including a denied
  // look-up) is left for the opening itself to report.
  // The cache names every synced file and keeps the errors of failed uploads: the folder
  // and the file we create are the owner's alone, whatever the umask. What already exists
  // keeps its mode.
  std::string dir = base::DirName(cache);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (base::Result<void> r = base::MkdirAll(dir, 0700, true); !r) {
      return r.error().Wrap("failed to create cache directory " + dir);
    }
  }
  TRY(requireRegularOrMissing(cache));
  return requireTrusted(cache);
}

base::Result<void> App::openDatabaseReadOnly() {
  TRY(absoluteCachePath(*this));
  struct stat st {};
  if (::stat(cache.c_str(), &st) != 0 && errno == ENOENT) return base::Ok();  // no cache yet: every file is new
  TRY(requireRegularOrMissing(cache));
  TRY(requireTrusted(cache));
  TRY_ASSIGN(cacheHandle, db::OpenForReading(cache));
  return base::Ok();
}

base::Result<void> App::openDatabase() {
  TRY(resolveCachePath());
  // SQLite gives its -wal and -shm files the mode of the database file, so creating the
  // (empty, valid) database file first settles all three. Any failure here is left for the
  // opening to report in its own words.
  // A link to our own cache is followed (SQLite keeps the journal beside the link's target).
  base::Result<std::string> target = base::TrustedPath(cache);
  if (!target) return target.error().Wrap("failed to open cache at " + cache);
  if (int fd = ::open(target->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); fd >= 0) {
    (void)::fchmod(fd, 0600);
    ::close(fd);
  }

  base::Result<std::unique_ptr<db::Handle>> handle = db::OpenHandle(cache);
  if (!handle) return handle.error().Wrap("failed to open cache at " + cache);

  base::Result<std::unique_ptr<db::Manager>> manager = db::NewManager(std::move(*handle));
  if (!manager) return manager.error().Wrap("failed to initialize cache");
  cacheHandle = std::move(*manager);
  return base::Ok();
}

}  // namespace cmd
