#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace walker {

/// One regular file found below the root.
struct FileInfo {
  std::string Path;      // the root, then each folder and the file's name, joined with "/"
  int64_t ModTime = 0;   // modification time of the entry itself, whole seconds since the epoch
  int64_t Size = 0;      // bytes
};

/// Lists every regular file below `root`, depth first, each folder's entries in byte-wise
/// order of their names, a subfolder walked where it falls in that order. Symbolic links are
/// never followed (a root that is one yields an empty list); entries that vanish while the
/// walk runs are skipped. Fails, with no partial list, when the root cannot be examined
/// ("lstat <root>: ...") or any folder cannot be read ("open <folder>: ...", carrying errno).
base::Result<std::vector<FileInfo>> FindFiles(const std::string& root);

}  // namespace walker
