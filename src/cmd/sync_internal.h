#pragma once
// Pieces of the sync command shared between its source files; not used elsewhere.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace db {
struct FileToUploadEntry;
}
namespace uploader {
class Uploader;
}

namespace cmd {

/// The path of `target` relative to `base`, lexically: "/" between elements, no "./".
/// Fails only when one path is absolute and the other is not.
base::Result<std::string> relativePath(const std::string& base, const std::string& target);

/// The name check before a sync: runs the rename engine over `dir` in `mode` ("off",
/// "auto", "interactive"; questions go to `out`, answers come from `in`) and logs its
/// report. Fails when the user quits or the engine fails; skipped names never fail it.
base::Result<void> runAutocorrect(const std::string& dir, const std::string& mode, std::istream& in,
                                  std::ostream& out);

/// Uploads every queued entry with at most `concurrency` uploads at once, logs a result and
/// a progress line per file and the summary. Fails with the number of failed files.
base::Result<void> dispatchUploads(const std::vector<db::FileToUploadEntry>& queue, int64_t concurrency,
                                   uploader::Uploader& up, const std::string& domain,
                                   const base::Cancel& cancel);

}  // namespace cmd
