/*
 * Walks a folder tree while leaving out what ignore patterns exclude. FindFilesExcept begins a
 * filter on the root and passes it to WalkExcept, which gets a verdict on each entry before the
 * visitor sees it. The filter holds state across the walk, so its failure is read last.
 */
#include "walker/patterns.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/strings.h"
#include "base/sys.h"

namespace walker {

base::Result<ignore::TreeFilter> BeginFilter(const std::string& root, const ignore::List& commandLine) {
  ignore::TreeFilter filter(commandLine);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    base::Result<void> begun = filter.Begin(fd, base::CleanPath(root));
    ::close(fd);
    // Checked only after the close, so a failed Begin does not leak the descriptor.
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
  // Judge returns only a verdict, so an error it met is kept in the filter; without this check the
  // walk would report success.
  if (filter.Failure()) return *filter.Failure();
  return base::Ok();
}

base::Result<Scan> FindFilesExcept(const std::string& root, const ignore::List& commandLine) {
  Scan out;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return base::ErrnoError("lstat " + root, errno);
  // lstat does not follow links, so a link to a folder also lands here, where no pattern is
  // applied.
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
        if (auto f = RegularFile(e)) out.Files.push_back(std::move(*f));
        return false;
      },
      [&](const Entry& e) {
        if (RegularFile(e)) ++out.Excluded;
        return false;
      }));
  out.PatternsInForce = filter.InForce();
  return out;
}

}  // namespace walker
