#pragma once
// What a sync run reports while it goes: one observer interface that the run calls, with the
// progress line and the JSON stream as its consumers. Calls about single files come from the
// upload threads, so every consumer is safe to call from several threads at once.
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
};

/// An entry the name check renamed on disk (paths relative to the synced directory).
struct SyncRename {
  bool IsDir = false;
  std::string From, To, Reason;
};

/// How one queued file ended.
struct FileOutcome {
  std::string Path;                // relative to the synced directory
  int64_t Bytes = 0;               // the queued size
  int Attempts = 0;                // requests made for it (0 when none was started)
  std::optional<base::Error> Err;  // nothing when uploaded
  bool Permanent = false;          // with Err: no later run will do better without a change
};

struct SyncSummary {
  int64_t Found = 0, Queued = 0, Uploaded = 0, Failed = 0, Unchanged = 0;
  int64_t BytesSent = 0;  // bytes of the files uploaded by this run
  double Seconds = 0;
  int ExitStatus = 0;
};

class SyncObserver {
 public:
  virtual ~SyncObserver() = default;
  virtual void Started(const SyncStart&) {}
  virtual void Renamed(const SyncRename&) {}
  /// The upload queue is complete: `files` files of `bytes` bytes in all.
  virtual void Queued(int64_t files, int64_t bytes) { (void)files, (void)bytes; }
  /// The upload of one queued file begins.
  virtual void Starting(const std::string& path, int64_t bytes) { (void)path, (void)bytes; }
  /// `delta` more bytes of some file went out (negative when an attempt starts over).
  virtual void Sent(int64_t delta) { (void)delta; }
  virtual void Finished(const FileOutcome&) {}
  /// A file reported as uploaded whose upload could not be recorded in the cache after all
  /// (Err says why): it counts as failed instead. Comes before UploadsEnded.
  virtual void Unrecorded(const FileOutcome&) {}
  /// Every upload has ended; the summary lines follow.
  virtual void UploadsEnded() {}
  virtual void Summary(const SyncSummary&) {}
};

/// Hands every event to each of its observers in the order they were added.
class SyncEvents final : public SyncObserver {
 public:
  void Add(SyncObserver* o) {
    if (o) list_.push_back(o);
  }
  void Started(const SyncStart& e) override {
    for (auto* o : list_) o->Started(e);
  }
  void Renamed(const SyncRename& e) override {
    for (auto* o : list_) o->Renamed(e);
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
  void Finished(const FileOutcome& e) override {
    for (auto* o : list_) o->Finished(e);
  }
  void Unrecorded(const FileOutcome& e) override {
    for (auto* o : list_) o->Unrecorded(e);
  }
  void UploadsEnded() override {
    for (auto* o : list_) o->UploadsEnded();
  }
  void Summary(const SyncSummary& e) override {
    for (auto* o : list_) o->Summary(e);
  }

 private:
  std::vector<SyncObserver*> list_;
};

}  // namespace syncer
