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

/// Judges every scanned file against its cache row (none without `m`) and returns those to
/// upload; each file's decision goes to `events`. With `write`, new and changed files are
/// recorded as PENDING; a file whose row cannot be read or written is told as a problem and
/// left out (counted in sum.Unchecked), the others still go. Files are looked up a few
/// thousand at a time in one read, and new ones recorded a few thousand at a time in one
/// transaction. Stops early when `cancel` fires.
UploadQueue BuildQueue(db::Manager* m, const std::string& domain, const std::string& absDir,
                       const std::vector<walker::FileInfo>& files, bool rescan, bool write, SyncObserver& events,
                       const base::Cancel* cancel, SyncSummary& sum);

/// Uploads every queued entry with at most `concurrency` uploads at once and reports each
/// file to `events`; `sum` receives the uploaded and failed counts. Fails with the number of
/// failed files, or "interrupted". With `cache`, the uploads' status changes are committed in
/// groups (see Manager::StartGroupCommits), all of them before it returns, and each file is
/// marked in the cache as possibly stored before its upload starts. A cache that cannot record
/// and a refused token stop the run: no upload starts after them, and the error says why.
base::Result<void> DispatchUploads(const std::deque<db::FileToUploadEntry>& queue, int64_t concurrency,
                                   uploader::Uploader& up, const base::Cancel& cancel, SyncObserver& events,
                                   db::Manager* cache, const std::string& domain, SyncSummary& sum);

}  // namespace syncer
