#pragma once
// The cache as the record of a sync's uploads: every status an upload leaves is written here,
// through the cache's single-row operations (which the group writer collects while the
// uploads run).
#include <string>

#include "uploader/uploader.h"

namespace db {
class Manager;
}

namespace syncer {

class CacheRecorder final : public uploader::Recorder {
 public:
  /// `m` is borrowed and must outlive the recorder.
  CacheRecorder(db::Manager& m, std::string domain) : m_(m), domain_(std::move(domain)) {}

  /// UPLOADING, no error, marked as possibly stored (see Manager::MarkUploading).
  base::Result<void> Uploading(const std::string& abs, int64_t mtime, int64_t size, int64_t mtimeNs,
                               bool durable) override;
  /// UPLOADED (see Manager::MarkUploaded); a racy read keeps the mark, so the next run sends
  /// the file again as a replacement.
  base::Result<void> Uploaded(const std::string& abs, const std::string& rel, int64_t mtime, int64_t size,
                              int64_t mtimeNs, bool racy) override;
  /// FAILED with `text` as the row's error.
  base::Result<void> Failed(const std::string& abs, int64_t mtime, int64_t size, const std::string& text,
                            bool maybeStored) override;
  /// PENDING with the error "interrupted" and the mark, both read by the next run as "may
  /// be stored" (the error text by older builds too).
  base::Result<void> Interrupted(const std::string& abs, int64_t mtime, int64_t size, int64_t mtimeNs) override;

 private:
  db::Manager& m_;
  std::string domain_;
};

}  // namespace syncer
