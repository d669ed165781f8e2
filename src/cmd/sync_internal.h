#pragma once
// Pieces of the sync command shared between its source files; not used elsewhere.
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "autocorrect/autocorrect.h"
#include "base/cancel.h"
#include "base/error.h"
#include "base/log.h"
#include "ignore/ignore.h"
#include "syncer/events.h"

namespace cmd {

// The sync module's account of a run, which the command's outputs consume.
using syncer::FileOutcome;
using syncer::SyncEvents;
using syncer::SyncObserver;
using syncer::SyncRename;
using syncer::SyncStart;
using syncer::SyncSummary;

/// The name check of a sync: runs the rename engine over `dir` in `mode` (questions go to
/// `out`, answers come from `in`) and logs its report. Fails when the user quits or the
/// engine fails; skipped names never fail it. Each rename is reported to `events` and stored
/// in `renames`, in the order made. With `planOnly`, nothing is renamed or asked: the
/// renames Auto would make are logged as "Would rename ...". What `patterns` or the tree's
/// ignore files exclude is neither checked nor renamed. With `found` (what the scan's walk
/// gathered under the same patterns) the check walks nothing itself; without, it walks the tree.
base::Result<void> runAutocorrect(const std::string& dir, autocorrect::Mode mode, std::istream& in,
                                  std::ostream& out, SyncObserver& events, const ignore::List& patterns,
                                  bool planOnly, std::vector<autocorrect::Rename>& renames,
                                  autocorrect::Findings* found = nullptr);

/// The patterns given on the command line, which outrank every ignore file: the lines of each
/// --exclude-from file, then each --exclude, then each --include as "!PATTERN".
base::Result<ignore::List> commandLinePatterns(const std::vector<std::string>& excludeFrom,
                                               const std::vector<std::string>& excludes,
                                               const std::vector<std::string>& includes);

/// Reads the ignore file at the top of `dir`, if any, so that a bad pattern in it stops the run
/// before anything happens. A directory that cannot be opened is left for later checks.
base::Result<void> checkRootPatterns(const std::string& dir);

/// The log's rendering of a sync's events: the scan, the per-file lines of the cache check
/// and of the uploads ("Uploading...", the result and "Progress: ..."), the dry run's plan
/// and the closing line of the summary. With `quiet` only what did not go as planned, and
/// the summary.
class LogLines final : public SyncObserver {
 public:
  LogLines(bool quiet, bool dryRun) : quiet_(quiet), dryRun_(dryRun) {}
  void Scanning() override;
  void Scanned(const syncer::ScanCounts& e) override;
  void Decided(const syncer::FileDecision& e) override;
  void Problem(const syncer::FileProblem& e) override;
  void Queued(int64_t files, int64_t bytes) override;
  void Starting(const std::string& path, int64_t bytes) override;
  void Retrying(const syncer::RetryNote& e) override;
  void Replacing(const std::string& path) override;
  void Finished(const FileOutcome& e) override;
  void Summary(const SyncSummary& e) override;

 private:
  bool quiet_, dryRun_;
  int64_t found_ = 0;
  int64_t total_ = 0;
  std::atomic<int64_t> processed_{0};
  // The cache check logs a line per file from one thread: those lines go out in large pieces.
  std::optional<base::LogBatch> batch_;
};

}  // namespace cmd
