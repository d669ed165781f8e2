#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "autocorrect/internal.h"
#include "base/strings.h"
#include "base/sys.h"
#include "sanitize/sanitize.h"

namespace autocorrect {

namespace {

// The entry's path below the root, its full path, whether it is a folder, and its type as
// the directory listing gave it (DT_UNKNOWN where the file system does not say).
using Visit = std::function<void(const std::string& rel, const std::string& full, bool isDir, unsigned char type)>;

base::Result<void> walkDir(const std::string& full, const std::string& rel, const Visit& visit) {
  DIR* dir = ::opendir(full.c_str());
  if (dir == nullptr) return base::ErrnoError("open " + full, errno);
  std::vector<std::pair<std::string, unsigned char>> entries;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return base::ErrnoError("readdirent " + full, err);
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(std::string(name), ent->d_type);
  }
  std::sort(entries.begin(), entries.end());

  for (const auto& [name, type] : entries) {
    std::string childFull = full == "/" ? "/" + name : full + "/" + name;
    std::string childRel = rel.empty() ? name : rel + "/" + name;
    bool isDir = type == DT_DIR;
    if (type == DT_UNKNOWN) {
      // Some file systems do not fill in the type; ask without following a link.
      struct stat st {};
      isDir = ::lstat(childFull.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    visit(childRel, childFull, isDir, type);
    if (isDir) TRY(walkDir(childFull, childRel, visit));
  }
  return base::Ok();
}

// Walks everything below root without following symbolic links. A root that is not a
// folder (a file, or a link even to a folder) has nothing below it.
base::Result<void> walk(const std::string& root, const Visit& visit) {
  std::string clean = base::CleanPath(root);
  struct stat st {};
  if (::lstat(clean.c_str(), &st) != 0) return base::ErrnoError("lstat " + clean, errno);
  if (!S_ISDIR(st.st_mode)) return base::Ok();
  return walkDir(clean, "", visit);
}

size_t depth(const std::string& rel) { return static_cast<size_t>(std::count(rel.begin(), rel.end(), '/')); }

}  // namespace

base::Result<std::vector<std::string>> collectDirs(const std::string& root) {
  std::vector<std::string> dirs;
  TRY(walk(root, [&](const std::string& rel, const std::string&, bool isDir, unsigned char) {
    if (isDir) dirs.push_back(rel);
  }));
  // A folder before all of its ancestors, so renaming it never changes a path still to come.
  std::sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
    size_t da = depth(a), db = depth(b);
    if (da != db) return da > db;
    return a > b;
  });
  return dirs;
}

base::Result<std::vector<std::string>> collectFiles(const std::string& root) {
  std::vector<std::string> files;
  TRY(walk(root, [&](const std::string& rel, const std::string& full, bool isDir, unsigned char type) {
    if (isDir) return;
    // A regular file whose name is already accepted is never touched by the run, so the
    // listing's word is enough: this spares one status query per file on large trees.
    if (type == DT_REG && sanitize::ValidFileName(base::BaseName(rel))) {
      files.push_back(rel);
      return;
    }
    struct stat st {};
    // An entry that vanished or cannot be queried is simply passed over.
    if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(rel);
  }));
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace autocorrect
