#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "ignore/ignore.h"
#include "walker/walker.h"

namespace walker {

/// What a scan that honours patterns found.
struct Scan {
  std::vector<FileInfo> Files;   // the regular files kept, in FindFiles' order
  int64_t Excluded = 0;          // regular files left out by a pattern (not counting what is in
                                 // excluded folders, which are never entered)
  bool PatternsInForce = false;  // command-line patterns, or an ignore file somewhere in the tree
};

/// FindFiles, leaving out what `commandLine` and the ignore files of the tree exclude, and
/// the ignore files themselves. An excluded folder is not entered. Fails as FindFiles does,
/// and when an ignore file cannot be read or holds an invalid pattern.
base::Result<Scan> FindFilesExcept(const std::string& root, const ignore::List& commandLine);

/// Walk, with each entry first judged by `filter` (which the caller has begun on the root):
/// excluded entries and ignore files are not shown to `visit`, excluded folders not entered.
/// `excluded`, when given, is called for each excluded entry that is not a folder.
base::Result<void> WalkExcept(const std::string& root, ignore::TreeFilter& filter, const Visitor& visit,
                              const Visitor& excluded = nullptr);

/// A TreeFilter for `commandLine`, begun on `root` (a root that is not a folder has no
/// ignore file).
base::Result<ignore::TreeFilter> BeginFilter(const std::string& root, const ignore::List& commandLine);

}  // namespace walker
