#pragma once
// What a sync run does, told as typed events: the start, the scan, each exclusion, rename
// and cache decision, the queue, each upload's start, bytes, retries and outcome, and the
// summary.
// The log lines, the progress line and the JSON lines are renderers of this one stream; the
// sync module itself writes no log line. Calls about single files come from the upload
// threads, so every consumer is safe to call from several threads at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace syncer {

struct SyncStart {
  std::string Version, Directory, Domain;
  int64_t Concurrency = 0;
  bool DryRun = false;
};

/// What the scan found: the regular files kept and those the patterns left out.
struct ScanCounts {
  std::string Directory;  // absolute
  int64_t Found = 0, Excluded = 0;
  bool PatternsInForce = false;
};

/// An entry the name check renamed on disk, or would rename in a dry run (paths relative to
/// the synced directory).
struct SyncRename {
  bool IsDir = false;
  std::string From, To, Reason;
};

/// What the cache says about one file the scan kept.
enum class FileFate {
  New,         // no row: recorded as PENDING and queued
  Changed,     // uploaded, but its size or modification time differ (or --rescan): re-marked and queued
  Unfinished,  // any status but UPLOADED: queued again
  Unchanged,   // uploaded and unchanged: left alone
};

/// One file's place in the plan: its path as it will be sent and why it goes or stays.
struct FileDecision {
  std::string Path;  // relative, after the renames
  int64_t Bytes = 0;
  FileFate Fate = FileFate::New;
  std::string Status;  // the row's status, for Unfinished
};

/// A file the cache could not judge or record. Read, Mark, Add and Path leave it out of the
/// queue; after Touch (its new size and time not recorded) it is queued all the same;
/// FailureLost is a failure that could not be recorded (Path is then absolute). UploadLost
/// is a file already told as uploaded whose success the cache could not record after all:
/// no second outcome, but the summary counts it as failed, since the next run sends it again.
struct FileProblem {
  enum class Kind { Read, Mark, Add, Touch, Path, FailureLost, UploadLost };
  Kind What = Kind::Read;
  std::string Path;
  base::Error Err;
};

/// How one queued file ended.
struct FileOutcome {
  std::string Path;                // relative to the synced directory
  int64_t Bytes = 0;               // the queued size
  int Attempts = 0;                // requests made for it (0 when none was started)
  std::optional<base::Error> Err;  // nothing when uploaded
  bool Permanent = false;          // with Err: no later run will do better without a change
};

/// A failed attempt of a queued file that another attempt follows after a pause.
struct RetryNote {
  std::string Path;       // relative to the synced directory
  int Attempt = 0;        // the attempt that failed; the next one is Attempt + 1
  double WaitSeconds = 0; // the pause before the next attempt
  int64_t AskedSeconds = 0;  // the pause the service asked for (capped), when Asked
  bool Asked = false;        // the service named the pause (Retry-After)
  bool FirstAsk = false;     // ... for the first time for this file
};

/// What a watch that keeps the tree uploaded is looking at.
struct WatchState {
  std::string Directory;  // absolute
  int64_t Folders = 0;    // folders watched
  int64_t Unwatched = 0;  // folders that could not be watched, rescanned at an interval instead
  int64_t Pending = 0;    // changed files and new folders waiting to be quiet
};

/// Something the watch cannot do as usual, said once.
struct WatchWarning {
  enum class Kind {
    Overflow,   // the kernel dropped change notices: the whole tree is looked at again
    Unwatched,  // a folder cannot be watched: it is rescanned at an interval
    Scan,       // a part of the tree could not be looked at (an ignore file with a bad pattern)
  };
  Kind What = Kind::Overflow;
  std::string Path;  // relative; the folder concerned
  std::string Message;
};

struct SyncSummary {
  int64_t Found = 0, Queued = 0, Uploaded = 0, Failed = 0, Unchanged = 0;
  int64_t BytesSent = 0;  // bytes of the files uploaded by this run
  double Seconds = 0;
  int ExitStatus = 0;
  int64_t Excluded = 0;
  int64_t QueuedBytes = 0;
  int64_t Unchecked = 0;  // files left out because the cache could not judge or record them
  bool Scanned = false;   // the scan ended, so the counts of found files are known
  bool UploadsRan = false;
  bool Interrupted = false;
  bool Stopped = false;  // the cache could not record, or the token was refused: no upload started after that
  bool DryRun = false;
  bool Watch = false;  // the run went on watching the tree after its first pass
  int64_t NotStarted() const { return Queued - Uploaded - Failed; }
};

class SyncObserver {
 public:
  virtual ~SyncObserver() = default;
  virtual void Started(const SyncStart&) {}
  virtual void Scanning() {}
  virtual void Scanned(const ScanCounts&) {}
  /// A regular file a pattern or an ignore file leaves out (path relative, as found); `by`
  /// names the option or the ignore file whose pattern decided.
  virtual void Excluded(const std::string& path, const std::string& by) { (void)path, (void)by; }
  virtual void Renamed(const SyncRename&) {}
  virtual void Decided(const FileDecision&) {}
  virtual void Problem(const FileProblem&) {}
  /// The upload queue is complete: `files` files of `bytes` bytes in all.
  virtual void Queued(int64_t files, int64_t bytes) { (void)files, (void)bytes; }
  /// The upload of one queued file begins.
  virtual void Starting(const std::string& path, int64_t bytes) { (void)path, (void)bytes; }
  /// `delta` more bytes of some file went out (negative when an attempt starts over).
  virtual void Sent(int64_t delta) { (void)delta; }
  /// An attempt failed and another follows after a pause.
  virtual void Retrying(const RetryNote&) {}
  /// The next attempt of `path` replaces a copy an earlier send may have stored unanswered.
  virtual void Replacing(const std::string& path) { (void)path; }
  /// The one outcome of a queued file (a success whose record is lost later comes back as
  /// the Problem UploadLost, before UploadsEnded).
  virtual void Finished(const FileOutcome&) {}
  /// Every upload has ended (or none will start); the summary follows.
  virtual void UploadsEnded() {}
  /// The watch is in place after the first pass, and uploads what changes from now on.
  virtual void Watching(const WatchState&) {}
  /// The watch's counts changed (files waiting to settle, folders watched).
  virtual void WatchCounts(const WatchState&) {}
  /// Nothing is being uploaded; told at a steady period while that lasts.
  virtual void Idle(const WatchState&) {}
  /// A file the cache knows, or a folder, was deleted or moved out of the tree; its uploaded
  /// copy stays on the service.
  virtual void Deleted(const std::string& path, bool isDir) { (void)path, (void)isDir; }
  virtual void Warned(const WatchWarning&) {}
  /// The last event of every run that started.
  virtual void Summary(const SyncSummary&) {}
};

/// Hands every event to each of its observers in the order they were added.
class SyncEvents final : public SyncObserver {
 public:
  void Add(SyncObserver* o) {
    if (o) list_.push_back(o);
  }
  /// Only while no other thread tells events.
  void Remove(SyncObserver* o) { std::erase(list_, o); }
  void Started(const SyncStart& e) override {
    for (auto* o : list_) o->Started(e);
  }
  void Scanning() override {
    for (auto* o : list_) o->Scanning();
  }
  void Scanned(const ScanCounts& e) override {
    for (auto* o : list_) o->Scanned(e);
  }
  void Excluded(const std::string& path, const std::string& by) override {
    for (auto* o : list_) o->Excluded(path, by);
  }
  void Renamed(const SyncRename& e) override {
    for (auto* o : list_) o->Renamed(e);
  }
  void Decided(const FileDecision& e) override {
    for (auto* o : list_) o->Decided(e);
  }
  void Problem(const FileProblem& e) override {
    for (auto* o : list_) o->Problem(e);
  }
  void Queued(int64_t files, int64_t bytes) override {
    for (auto* o : list_) o->Queued(files, bytes);
  }
  void Starting(const std::string& path, int64_t bytes) override {
    for (auto* o : list_) o->Starting(path, bytes);
  }
  void Sent(int64_t delta) override {
    for (auto* o : list_) o->Sent(delta);
  }
  void Retrying(const RetryNote& e) override {
    for (auto* o : list_) o->Retrying(e);
  }
  void Replacing(const std::string& path) override {
    for (auto* o : list_) o->Replacing(path);
  }
  void Finished(const FileOutcome& e) override {
    for (auto* o : list_) o->Finished(e);
  }
  void UploadsEnded() override {
    for (auto* o : list_) o->UploadsEnded();
  }
  void Watching(const WatchState& e) override {
    for (auto* o : list_) o->Watching(e);
  }
  void WatchCounts(const WatchState& e) override {
    for (auto* o : list_) o->WatchCounts(e);
  }
  void Idle(const WatchState& e) override {
    for (auto* o : list_) o->Idle(e);
  }
  void Deleted(const std::string& path, bool isDir) override {
    for (auto* o : list_) o->Deleted(path, isDir);
  }
  void Warned(const WatchWarning& e) override {
    for (auto* o : list_) o->Warned(e);
  }
  void Summary(const SyncSummary& e) override {
    for (auto* o : list_) o->Summary(e);
  }

 private:
  std::vector<SyncObserver*> list_;
};

}  // namespace syncer
