#pragma once
// Pieces of the sync module shared between its source files.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "syncer/events.h"

namespace db {
struct FileToUploadEntry;
class Manager;
}  // namespace db
namespace uploader {
class Uploader;
}
namespace walker {
struct FileInfo;
}

namespace syncer {

/// How many files are looked up in the cache in one read, and recorded in one transaction.
inline constexpr size_t kLookupChunk = 4096;

/// The files to upload, and how many files were left out because their cache row could not
/// be read or written.
struct UploadQueue {
  // Paths point into the scan's list, or `names`. A deque grows without moving what it
  // holds, so a long queue never needs room for two copies of itself.
  std::deque<db::FileToUploadEntry> entries;
  std::deque<std::string> names;  // relative paths that are not the tail of their absolute one
  int64_t unchecked = 0;
};

/// Looks every discovered file up in the cache and returns those to upload, recording new
/// and changed ones as PENDING. A file whose cache row cannot be read or written is logged
/// and left out; the others still go, but the run fails at its end. Files are looked up a
/// few thousand at a time in one read, and new ones recorded a few thousand at a time in one
/// transaction.
UploadQueue BuildQueue(db::Manager& m, const std::string& domain, const std::string& absDir,
                       const std::vector<walker::FileInfo>& files, bool rescan, bool quiet, int64_t* unchanged);

/// Uploads every queued entry with at most `concurrency` uploads at once, reports each file
/// to `events` and logs the summary. Fails with the number of failed files. With `cache`,
/// the uploads' status changes are committed in groups (see Manager::StartGroupCommits), all
/// of them before the summary, and each file is marked in the cache as possibly stored before
/// its upload starts. A cache that cannot record and a refused token stop the run: no upload
/// starts after them, and the error says why.
base::Result<void> DispatchUploads(const std::deque<db::FileToUploadEntry>& queue, int64_t concurrency,
                                   uploader::Uploader& up, const base::Cancel& cancel, SyncObserver& events,
                                   db::Manager* cache, const std::string& domain);

}  // namespace syncer
