#pragma once
// Pieces of the sync command shared between its source files; not used elsewhere.
#include <atomic>
#include <cstdint>
#include <chrono>
#include <iosfwd>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "autocorrect/autocorrect.h"
#include "base/cancel.h"
#include "base/error.h"
#include "base/log.h"
#include "ignore/ignore.h"
#include "syncer/events.h"
#include "syncer/syncer.h"
#include "watch/watch.h"

namespace db {
class Manager;
}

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
  void Watching(const syncer::WatchState& e) override;
  void Deleted(const std::string& path, bool isDir) override;
  void Warned(const syncer::WatchWarning& e) override;

 private:
  bool quiet_, dryRun_;
  std::atomic<bool> watching_{false};  // after the first pass of a watch: only what changes is told
  int64_t found_ = 0;
  int64_t total_ = 0;
  std::atomic<int64_t> processed_{0};
  // The cache check logs a line per file from one thread: those lines go out in large pieces.
  std::optional<base::LogBatch> batch_;
};

/// How a watch waits.
struct WatchSettings {
  std::chrono::milliseconds Settle{2000};                // quiet time before a changed file is sent
  std::chrono::milliseconds RescanInterval{5 * 60'000};  // for folders that cannot be watched
  std::chrono::milliseconds Heartbeat{0};                // between idle events; 0: none
};

/// A sync's watch of its tree: the folders are watched as the first pass walks them
/// (AddFolder), and Run then keeps the tree uploaded until the cancel fires, the watched
/// folder goes, or the run must stop (a token refused, a cache that cannot record).
class TreeKeeper {
 public:
  static base::Result<std::unique_ptr<TreeKeeper>> Open(const std::string& absDir, WatchSettings settings,
                                                        SyncObserver& events);
  /// Watches the folder `rel` ("" the root); one that cannot be watched is rescanned at the
  /// interval instead, which the first such folder warns about.
  void AddFolder(const std::string& rel);
  /// The files the run itself keeps writing (the cache and its journals): when they lie in
  /// the tree, their changes are not news, or each upload would cause the next.
  void SetOwnFiles(const std::vector<std::string>& absPaths);
  /// The renames the name check made: the entries they took away are not deletions.
  void NoteOwnRenames(const std::vector<autocorrect::Rename>& renames);
  /// Watches after the first pass, with `o` as that pass had it. Fails with "interrupted"
  /// after the cancel fires; `sum` gathers the counts of every upload of the watch.
  base::Result<void> Run(const syncer::Options& o, autocorrect::Mode mode, db::Manager& cache, std::istream& in,
                         std::ostream& out, const base::Cancel& cancel, SyncSummary& sum);
  syncer::WatchState State() const;

 private:
  TreeKeeper(std::string absDir, WatchSettings settings, SyncObserver& events, watch::TreeWatch tw);
  base::Result<void> apply(const std::vector<watch::Change>& changes);
  base::Result<void> batch(const watch::Settler::Settled& due, const syncer::Options& base, autocorrect::Mode mode,
                           db::Manager& cache, std::istream& in, std::ostream& out, SyncSummary& sum);

  std::string dir_;
  WatchSettings settings_;
  SyncObserver& events_;
  watch::TreeWatch tw_;
  watch::Settler settler_;
  std::set<std::string> unwatched_;
  std::set<std::string> ownMoves_;
  std::set<std::string> ownFiles_;  // relative paths
  bool unwatchedSaid_ = false, overflowSaid_ = false;
};

}  // namespace cmd
