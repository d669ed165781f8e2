#pragma once
// A sync run as one plan carried out: the scan (patterns judged on the names as found), the
// paths the name check gave the files, the judgement of each file against its cache row, the
// upload queue, the uploads and every status they leave in the cache. A dry run makes the
// same plan and stops there. Everything that happens is told to a SyncObserver, as events; nothing is logged
// here.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "autocorrect/autocorrect.h"
#include "base/cancel.h"
#include "base/error.h"
#include "http/transport.h"
#include "ignore/ignore.h"
#include "syncer/events.h"
#include "walker/walker.h"

namespace db {
struct FileRecord;
class Manager;
}  // namespace db

namespace syncer {

/// The part of the tree a scan looks at, for a watch that knows what changed: the files
/// named, and everything below the folders named ("" is the whole tree). Folders on the way
/// are entered only to reach them, so the ignore files above still apply.
struct Scope {
  std::vector<std::string> Files;    // relative paths
  std::vector<std::string> Folders;  // relative paths
};

/// What a run is asked to do.
struct Options {
  std::string Directory;  // absolute
  std::string Domain, Token, UploadURL;
  int64_t Concurrency = 1;
  bool Overwrite = false;
  bool Rescan = false;  // judge every file as changed
  int64_t Rate = 0;     // bytes per second for the whole run; 0: no cap
  ignore::List Patterns;  // from the command line; the tree's ignore files are read as it is walked
  http::TransportFactory Transports;  // what the uploads talk through; empty: HTTP clients with the upload limits
  const base::Cancel* Cancel = nullptr;  // fired by an interrupt; the run then stops in order
  const Scope* Within = nullptr;  // null: the whole tree
  // Called with each kept folder of the scope (the root as "") before its entries are
  // listed: a watch put in place there misses nothing the listing does not show.
  std::function<void(const std::string& rel)> OnFolder;
};

/// What the scan found: the regular files kept, in walk order, and those left out.
struct ScanResult {
  std::vector<walker::FileInfo> Files;
  std::vector<std::string> Excluded;  // relative paths, as found
  autocorrect::Findings Names;        // what the name check examines, so it needs no walk of its own
  std::vector<std::string> ExcludedBy;  // by index of Excluded: the option or ignore file that left it out
  ScanCounts Counts;
};

/// The first step of a run and of a dry run: the regular files below the directory that the
/// patterns and the tree's ignore files keep, judged on the names as they are on disk, before
/// the name check renames any. Tells nothing yet (see TellScan). An interrupt ends the walk
/// early, with Interrupted().
base::Result<ScanResult> Scan(const Options& o);

/// Tells the scan to `events` (its start, each excluded file, the counts) and fills the found
/// and excluded counts of `sum`. Told after the name check, whose report comes first.
void TellScan(const ScanResult& scan, SyncObserver& events, SyncSummary& sum);

/// Moves the scanned files to the paths the name check's `renames` gave them (made in their
/// order), in the order a walk of the renamed tree would find them. A file keeps the
/// verdict of the patterns it had under its old name.
void ApplyRenames(const std::string& absDir, const std::vector<autocorrect::Rename>& renames,
                  std::vector<walker::FileInfo>& files);

/// Carries out the plan for the scanned `files` (already under their new paths): each judged
/// against its cache row, new and changed ones recorded as PENDING, then the uploads of what
/// is new, changed or unfinished with at most `Concurrency` at once. Every step is told to
/// `events`; `sum` receives the counts. Fails with the number of files that failed, when
/// files could not be checked against the cache, or "interrupted" (caused by
/// base::Cancel::Err()) after an interrupt.
base::Result<void> Carry(const Options& o, db::Manager& cache, const std::vector<walker::FileInfo>& files,
                         SyncObserver& events, SyncSummary& sum);

/// Scan, TellScan and Carry, with no name check between them.
base::Result<void> Run(const Options& o, db::Manager& cache, SyncObserver& events, SyncSummary& sum);

/// The same plan as Carry, without doing any of it: each file judged against `cache` (null:
/// no cache, every file is new) and told to `events` as a decision; nothing is written.
base::Result<void> Preview(const Options& o, db::Manager* cache, const std::vector<walker::FileInfo>& files,
                           SyncObserver& events, SyncSummary& sum);

/// The error of a run stopped by an interrupt.
base::Error Interrupted();

/// The path of `target` relative to `base`, lexically: "/" between elements, no "./".
/// Fails only when one path is absolute and the other is not.
base::Result<std::string> RelativePath(const std::string& base, const std::string& target);

/// `row` is null when the cache has none for the file. `modTimeNs`, the modification time in
/// nanoseconds, also tells a rewrite within the second of the recorded time, where the row
/// knows its nanoseconds.
FileFate DecideFile(const db::FileRecord* row, int64_t modTime, int64_t size, bool rescan,
                    std::optional<int64_t> modTimeNs = std::nullopt);

}  // namespace syncer
