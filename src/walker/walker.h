#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace walker {

/// One regular file found below the root.
struct FileInfo {
  std::string Path;      // the root, then each folder and the file's name, joined with "/"
  int64_t ModTime = 0;   // modification time of the entry itself, whole seconds since the epoch
  int64_t Size = 0;      // bytes
  int64_t ModTimeNsec = 0;  // the fraction of that second, in nanoseconds
};

/// One entry met by Walk. Valid only while the visitor runs.
struct Entry {
  const std::string& Path;  // the cleaned root, then each folder and the name, joined with "/"
  std::string_view Rel;     // the same below the root ("a/b.txt")
  std::string_view Name;    // the last element
  bool IsDir;               // a folder (never a link to one)
  unsigned char Type;       // DT_* as the listing gave it; DT_UNKNOWN when the file system does not say
  const struct stat* Stat;  // the entry's own status where the walk had to ask for it, else nullptr
  int DirFd;                // the open folder holding the entry, for *at() calls: no path length limit
};

/// Called for every entry; for a folder, returning false keeps the walk out of it (the place
/// for any rule that leaves parts of a tree alone). The return is ignored for other entries.
using Visitor = std::function<bool(const Entry&)>;

/// Visits everything below `root` depth first, each folder's entries in byte-wise order of
/// their names, a subfolder walked where it falls in that order. Symbolic links are never
/// followed; a root that is not a folder has nothing below it. Folders are opened relative to
/// their parent, and only a bounded number stay open whatever the depth, so neither the
/// length of a path nor the open-file limit ends the walk. Fails when the root cannot be
/// examined ("lstat <root>: ...") or a folder cannot be read ("open <folder>: ...",
/// "readdirent <folder>: ...", carrying errno).
base::Result<void> Walk(const std::string& root, const Visitor& visit);

/// Lists every regular file below `root` (Walk's order and rules); a root that is a regular
/// file is listed itself. Entries that vanish while the walk runs are skipped. Fails, with no
/// partial list, as Walk does.
base::Result<std::vector<FileInfo>> FindFiles(const std::string& root);

/// The entry as a FileInfo when it is a regular file; nothing for a folder, a link, a pipe
/// or the like, or for an entry that vanished since it was listed.
std::optional<FileInfo> RegularFile(const Entry& e);

}  // namespace walker
