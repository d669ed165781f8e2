/*
 * Turns each outcome of an upload into one write to the file's cache row and hands the cache's
 * result back unchanged, so the caller sees a failed write.
 */
#include "syncer/recorder.h"

#include "db/database.h"

namespace syncer {

base::Result<void> CacheRecorder::Uploading(const std::string& abs, int64_t mtime, int64_t size, int64_t mtimeNs,
                                            bool durable) {
  return m_.MarkUploading(domain_, abs, mtime, size, mtimeNs, durable);
}

base::Result<void> CacheRecorder::Uploaded(const std::string& abs, const std::string& rel, int64_t mtime,
                                           int64_t size, int64_t mtimeNs, bool racy) {
  return m_.MarkUploaded(domain_, abs, rel, mtime, size, mtimeNs, racy);
}

base::Result<void> CacheRecorder::Failed(const std::string& abs, int64_t mtime, int64_t size,
                                         const std::string& text, bool maybeStored) {
  // No nanosecond time is passed; DecideFile judges a FAILED row by status alone, before comparing
  // times.
  return m_.UpdateFileStatus(domain_, abs, db::kFailed, mtime, size, text, std::nullopt, maybeStored);
}

base::Result<void> CacheRecorder::Interrupted(const std::string& abs, int64_t mtime, int64_t size, int64_t mtimeNs) {
  // BuildQueue compares the row's error with this same constant, so other wording would go
  // unrecognised there.
  return m_.UpdateFileStatus(domain_, abs, db::kPending, mtime, size, uploader::kInterrupted, mtimeNs, true);
}

}  // namespace syncer
