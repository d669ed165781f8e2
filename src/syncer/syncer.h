#pragma once
// A sync run's journey of each file, after the name check: the scan, the judgement of each
// file against its cache row, the upload queue, the uploads and every status they leave in
// the cache. What happens is told to a SyncObserver; only the lines about the run as a whole
// (the scan, the queue, the summary) are logged here.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "autocorrect/autocorrect.h"
#include "base/error.h"
#include "http/transport.h"
#include "ignore/ignore.h"
#include "syncer/events.h"

namespace db {
struct FileRecord;
class Manager;
}  // namespace db

namespace syncer {

/// What a run is asked to do.
struct Options {
  std::string Directory;  // absolute
  std::string Domain, Token, UploadURL;
  int64_t Concurrency = 1;
  bool Overwrite = false;
  bool Rescan = false;  // judge every file as changed
  bool Quiet = false;   // no log line per file that goes as planned
  int64_t Rate = 0;     // bytes per second for the whole run; 0: no cap
  ignore::List Patterns;  // from the command line; the tree's ignore files are read as it is walked
  http::TransportFactory Transports;  // what the uploads talk through; empty: HTTP clients with the upload limits
};

/// Scans the directory, records new and changed files as PENDING, uploads what is new,
/// changed or unfinished with at most `Concurrency` uploads at once and logs the summary.
/// `sum` receives what was found, queued and left unchanged. Fails with the number of files
/// that failed, when files could not be checked against the cache, or "interrupted" (caused
/// by base::Cancel::Err()) after an interrupt.
base::Result<void> Run(const Options& o, db::Manager& cache, SyncObserver& events, SyncSummary& sum);

/// What Run would do, without doing any of it: finds the files, judges each against `cache`
/// (null: no cache, every file is new) and logs "Would upload ..." for each file a sync would
/// send, then the summary. Paths are shown as they would be after the planned `renames`.
/// Fails only when the tree cannot be scanned.
base::Result<void> Preview(const Options& o, db::Manager* cache, const std::vector<autocorrect::Rename>& renames);

/// The path of `target` relative to `base`, lexically: "/" between elements, no "./".
/// Fails only when one path is absolute and the other is not.
base::Result<std::string> RelativePath(const std::string& base, const std::string& target);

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
FileFate DecideFile(const db::FileRecord* row, int64_t modTime, int64_t size, bool rescan,
                    std::optional<int64_t> modTimeNs = std::nullopt);

}  // namespace syncer
