#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "autocorrect/internal.h"
#include "base/strings.h"
#include "base/sys.h"
#include "sanitize/sanitize.h"
#include "walker/patterns.h"
#include "walker/walker.h"

namespace autocorrect {

namespace {

size_t depth(const std::string& rel) { return static_cast<size_t>(std::count(rel.begin(), rel.end(), '/')); }

}  // namespace

base::Result<std::vector<std::string>> collectDirs(const std::string& root, const ignore::List& patterns) {
  std::vector<std::string> dirs;
  // Excluded folders are not entered, so nothing in them is ever checked or renamed.
  const std::string clean = base::CleanPath(root);
  TRY_ASSIGN(ignore::TreeFilter filter, walker::BeginFilter(clean, patterns));
  TRY(walker::WalkExcept(clean, filter, [&](const walker::Entry& e) {
    if (e.IsDir) dirs.emplace_back(e.Rel);
    return true;
  }));
  // A folder before all of its ancestors, so renaming it never changes a path still to come.
  std::sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
    size_t da = depth(a), db = depth(b);
    if (da != db) return da > db;
    return a > b;
  });
  return dirs;
}

base::Result<std::vector<std::string>> collectFiles(const std::string& root, const ignore::List& patterns) {
  std::vector<std::string> files;
  const std::string clean = base::CleanPath(root);
  TRY_ASSIGN(ignore::TreeFilter filter, walker::BeginFilter(clean, patterns));
  TRY(walker::WalkExcept(clean, filter, [&](const walker::Entry& e) {
    if (e.IsDir) return true;
    // A regular file whose name is already accepted is never touched by the run, so the
    // listing's word is enough: this spares one status query per file on large trees.
    if (e.Type == DT_REG && sanitize::ValidFileName(std::string(e.Name))) {
      files.emplace_back(e.Rel);
      return false;
    }
    struct stat own {};
    const struct stat* st = e.Stat;
    if (st == nullptr) {
      // An entry that vanished or cannot be queried is simply passed over.
      if (::fstatat(e.DirFd, std::string(e.Name).c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return false;
      st = &own;
    }
    if (S_ISREG(st->st_mode)) files.emplace_back(e.Rel);
    return false;
  }));
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace autocorrect
