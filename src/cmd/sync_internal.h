#pragma once
// Pieces of the sync command shared between its source files; not used elsewhere.
#include <atomic>
#include <deque>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "autocorrect/autocorrect.h"
#include "base/cancel.h"
#include "base/error.h"
#include "ignore/ignore.h"
#include "cmd/sync_events.h"

namespace db {
struct FileToUploadEntry;
struct FileRecord;
class Manager;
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
/// Each rename done on disk is also reported to `events`. With `plan`, nothing is renamed or
/// asked: the renames "auto" would make are logged as "Would rename ..." and stored in `plan`.
/// What `patterns` or the tree's ignore files exclude is neither checked nor renamed.
base::Result<void> runAutocorrect(const std::string& dir, const std::string& mode, std::istream& in,
                                  std::ostream& out, SyncObserver& events, const ignore::List& patterns,
                                  std::vector<autocorrect::Rename>* plan = nullptr);

/// What a sync does with one discovered file, judged by its cache row.
enum class FileFate {
  New,         // no row: recorded as PENDING and queued
  Changed,     // uploaded, but its size or modification time differ (or --rescan): re-marked and queued
  Unfinished,  // any status but UPLOADED: queued again
  Unchanged,   // uploaded and unchanged: left alone
};
/// `row` is null when the cache has none for the file. `modTimeNs`, the modification time in
/// nanoseconds, also tells a rewrite within the second of the recorded time, where the row
/// knows its nanoseconds.
FileFate decideFile(const db::FileRecord* row, int64_t modTime, int64_t size, bool rescan,
                    std::optional<int64_t> modTimeNs = std::nullopt);

/// The patterns given on the command line, which outrank every ignore file: the lines of each
/// --exclude-from file, then each --exclude, then each --include as "!PATTERN".
base::Result<ignore::List> commandLinePatterns(const std::vector<std::string>& excludeFrom,
                                               const std::vector<std::string>& excludes,
                                               const std::vector<std::string>& includes);

/// Reads the ignore file at the top of `dir`, if any, so that a bad pattern in it stops the run
/// before anything happens. A directory that cannot be opened is left for later checks.
base::Result<void> checkRootPatterns(const std::string& dir);

/// The scan of a dry run: finds the files below `absDir`, judges each against `cache` (null:
/// no cache, every file is new) and logs "Would upload ..." for each file a sync would send,
/// then the summary. Paths are shown as they would be after the planned `renames`. Fails
/// only when the tree cannot be scanned.
base::Result<void> previewUploads(db::Manager* cache, const std::string& domain, const std::string& absDir,
                                  const ignore::List& patterns, const std::vector<autocorrect::Rename>& renames,
                                  bool rescan);

/// The per-file log lines of the uploads: "Uploading...", the result and "Progress: ..." for
/// each file; with `quiet` only the failures.
class LogLines final : public SyncObserver {
 public:
  explicit LogLines(bool quiet) : quiet_(quiet) {}
  void Queued(int64_t files, int64_t bytes) override;
  void Starting(const std::string& path, int64_t bytes) override;
  void Finished(const FileOutcome& e) override;
  void Unrecorded(const FileOutcome& e) override;

 private:
  bool quiet_;
  int64_t total_ = 0;
  std::atomic<int64_t> processed_{0};
};

/// Uploads every queued entry with at most `concurrency` uploads at once, reports each file
/// to `events` (whose log lines say what happened) and logs the summary. Fails with the
/// number of failed files. With `cache`, the uploads' status changes are committed in groups
/// (see Manager::StartGroupCommits), all of them before the summary.
base::Result<void> dispatchUploads(const std::deque<db::FileToUploadEntry>& queue, int64_t concurrency,
                                   uploader::Uploader& up, const std::string& domain,
                                   const base::Cancel& cancel, SyncObserver& events, db::Manager* cache);

}  // namespace cmd
