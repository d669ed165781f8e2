#include "walker/patterns.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/strings.h"
#include "base/sys.h"

namespace walker {

namespace {

// The entry's status when it is a regular file; links, pipes and the like are known from the
// listing and need no query.
bool regularFile(const Entry& e, struct stat& own, const struct stat*& s) {
  if (e.Type != DT_REG && e.Type != DT_UNKNOWN) return false;
  s = e.Stat;
  if (s == nullptr) {
    if (::fstatat(e.DirFd, std::string(e.Name).c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return false;  // vanished
    s = &own;
  }
  return S_ISREG(s->st_mode);
}

}  // namespace

base::Result<ignore::TreeFilter> BeginFilter(const std::string& root, const ignore::List& commandLine) {
  ignore::TreeFilter filter(commandLine);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    base::Result<void> begun = filter.Begin(fd, base::CleanPath(root));
    ::close(fd);
    TRY(begun);
  }
  return filter;
}

base::Result<void> WalkExcept(const std::string& root, ignore::TreeFilter& filter, const Visitor& visit,
                              const Visitor& excluded) {
  TRY(Walk(root, [&](const Entry& e) {
    switch (filter.Judge(e.Rel, e.Name, e.IsDir, e.DirFd)) {
      case ignore::TreeFilter::Verdict::OwnFile: return false;
      case ignore::TreeFilter::Verdict::Exclude:
        if (!e.IsDir && excluded) excluded(e);
        return false;
      case ignore::TreeFilter::Verdict::Keep: break;
    }
    return visit(e);
  }));
  if (filter.Failure()) return *filter.Failure();
  return base::Ok();
}

base::Result<Scan> FindFilesExcept(const std::string& root, const ignore::List& commandLine) {
  Scan out;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return base::ErrnoError("lstat " + root, errno);
  if (!S_ISDIR(st.st_mode)) {
    TRY_ASSIGN(out.Files, FindFiles(root));
    out.PatternsInForce = !commandLine.Patterns.empty();
    return out;
  }
  TRY_ASSIGN(ignore::TreeFilter filter, BeginFilter(root, commandLine));
  TRY(WalkExcept(
      root, filter,
      [&](const Entry& e) {
        if (e.IsDir) return true;
        struct stat own {};
        const struct stat* s = nullptr;
        if (regularFile(e, own, s)) {
          out.Files.push_back({e.Path, static_cast<int64_t>(s->st_mtim.tv_sec), static_cast<int64_t>(s->st_size),
                               static_cast<int64_t>(s->st_mtim.tv_nsec)});
        }
        return false;
      },
      [&](const Entry& e) {
        struct stat own {};
        const struct stat* s = nullptr;
        if (regularFile(e, own, s)) ++out.Excluded;
        return false;
      }));
  out.PatternsInForce = filter.InForce();
  return out;
}

}  // namespace walker
