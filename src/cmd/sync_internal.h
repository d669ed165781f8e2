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

/// The name check before a sync: runs the rename engine over `dir` in `mode` (questions
/// go to `out`, answers come from `in`) and logs its
/// report. Fails when the user quits or the engine fails; skipped names never fail it.
/// Each rename done on disk is also reported to `events`. With `plan`, nothing is renamed or
/// asked: the renames Auto would make are logged as "Would rename ..." and stored in `plan`.
/// What `patterns` or the tree's ignore files exclude is neither checked nor renamed.
base::Result<void> runAutocorrect(const std::string& dir, autocorrect::Mode mode, std::istream& in,
                                  std::ostream& out, SyncObserver& events, const ignore::List& patterns,
                                  std::vector<autocorrect::Rename>* plan = nullptr);

/// The patterns given on the command line, which outrank every ignore file: the lines of each
/// --exclude-from file, then each --exclude, then each --include as "!PATTERN".
base::Result<ignore::List> commandLinePatterns(const std::vector<std::string>& excludeFrom,
                                               const std::vector<std::string>& excludes,
                                               const std::vector<std::string>& includes);

/// Reads the ignore file at the top of `dir`, if any, so that a bad pattern in it stops the run
/// before anything happens. A directory that cannot be opened is left for later checks.
base::Result<void> checkRootPatterns(const std::string& dir);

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

}  // namespace cmd
