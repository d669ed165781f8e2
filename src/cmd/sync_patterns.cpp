// The patterns that leave files out of a sync, as the command line gives them, and the check
// of the ignore file at the top of the tree before anything happens.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/sys.h"
#include "cmd/sync_internal.h"

namespace cmd {

base::Result<ignore::List> commandLinePatterns(const std::vector<std::string>& excludeFrom,
                                               const std::vector<std::string>& excludes,
                                               const std::vector<std::string>& includes) {
  ignore::List out;
  for (const std::string& file : excludeFrom) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return base::ErrnoError("failed to read --exclude-from file " + file, errno);
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return base::ErrnoError("failed to read --exclude-from file " + file, errno);
    base::Result<ignore::List> l = ignore::ParseList(text.str(), "");
    if (!l) return l.error().Wrap(file);
    for (ignore::Pattern& p : l->Patterns) {
      p.Source = "--exclude-from " + file;
      out.Patterns.push_back(std::move(p));
    }
  }
  for (const std::string& p : excludes) {
    TRY_ASSIGN(ignore::Pattern parsed, ignore::ParsePattern(p));
    out.Patterns.push_back(std::move(parsed));
  }
  for (const std::string& p : includes) {
    base::Result<ignore::Pattern> parsed = ignore::ParsePattern("!" + p);
    // Report the pattern as the user gave it, without the "!" we put in front.
    if (!parsed) return ignore::ParsePattern(p).error();
    out.Patterns.push_back(std::move(*parsed));
  }
  return out;
}

base::Result<void> checkRootPatterns(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Ok();  // the directory checks that follow say what is wrong
  base::Result<std::optional<ignore::List>> l = ignore::ReadListAt(fd, "", base::CleanPath(dir));
  ::close(fd);
  if (!l) return l.error();
  return base::Ok();
}

}  // namespace cmd
