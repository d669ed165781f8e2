#include <sys/stat.h>

#include <cerrno>

#include "base/strings.h"
#include "base/sys.h"
#include "cmd/app.h"
#include "db/database.h"

namespace cmd {

namespace {

// A relative cache path belongs beside the configuration file, not in the working directory,
// so that every run finds the same cache. Messages show the path in use.
void resolveCachePath(App& app) {
  if (!base::HasPrefix(app.cache, "/")) app.cache = base::JoinPath(base::DirName(app.config), app.cache);
}

}  // namespace

base::Result<void> App::openDatabaseReadOnly() {
  resolveCachePath(*this);
  struct stat st {};
  if (::stat(cache.c_str(), &st) != 0 && errno == ENOENT) return base::Ok();  // no cache yet: every file is new
  TRY_ASSIGN(cacheHandle, db::OpenReadOnly(cache));
  return base::Ok();
}

base::Result<void> App::openDatabase() {
  resolveCachePath(*this);

  // Only a folder that is plainly missing is created; any other answer (including a denied
  // look-up) is left for the opening itself to report.
  std::string dir = base::DirName(cache);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (base::Result<void> r = base::MkdirAll(dir, 0755, false); !r) {
      return r.error().Wrap("failed to create cache directory " + dir);
    }
  }

  base::Result<std::unique_ptr<db::Handle>> handle = db::OpenHandle(cache);
  if (!handle) return handle.error().Wrap("failed to open cache at " + cache);

  base::Result<std::unique_ptr<db::Manager>> manager = db::NewManager(std::move(*handle));
  if (!manager) return manager.error().Wrap("failed to initialize cache");
  cacheHandle = std::move(*manager);
  return base::Ok();
}

}  // namespace cmd
