#pragma once
#include <iosfwd>
#include <mutex>
#include <string>

#include "syncer/events.h"

namespace cmd {

/// The machine-readable account of a sync: one JSON object per line on `out`, written and
/// flushed as things happen (start, excluded, rename, plan, queued, retry, replacing,
/// uploaded, failed, unrecorded, summary; with a watch also watching, idle, deleted and
/// warning). Every string goes through the log's redaction, with `token` registered there;
/// names that are not valid UTF-8 also come as base64 bytes.
class JsonEvents final : public syncer::SyncObserver {
 public:
  /// `aroundStatusLine`: `out` shares the terminal with the progress line, which must be
  /// taken away while a line is written.
  JsonEvents(std::ostream& out, const std::string& token, bool aroundStatusLine);

  void Started(const syncer::SyncStart& e) override;
  void Renamed(const syncer::SyncRename& e) override;
  void Excluded(const std::string& path, const std::string& by) override;
  void Decided(const syncer::FileDecision& e) override;
  void Queued(int64_t files, int64_t bytes) override;
  void Retrying(const syncer::RetryNote& e) override;
  void Replacing(const std::string& path) override;
  void Finished(const syncer::FileOutcome& e) override;
  void Problem(const syncer::FileProblem& e) override;
  void Summary(const syncer::SyncSummary& e) override;
  void Watching(const syncer::WatchState& e) override;
  void Idle(const syncer::WatchState& e) override;
  void Deleted(const std::string& path, bool isDir) override;
  void Warned(const syncer::WatchWarning& e) override;

 private:
  std::string clean(const std::string& s) const;
  void write(const std::string& line);

  std::ostream& out_;
  bool around_;
  bool dryRun_ = false;  // from the start event
  std::mutex mu_;
};

}  // namespace cmd
