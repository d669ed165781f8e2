#pragma once
// The upload phase's cache writer: status changes of many upload threads committed in
// groups by one thread, so no upload waits for a commit of its own.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "db/database.h"

namespace db {

class Pool;

/// One queued change of one row, made exactly as the single-row operation would make it.
struct RowChange {
  enum class Op : uint8_t { Status, Uploaded, Mark, Unmark };
  Op op = Op::Status;
  std::string domain, abs, rel, status, errText;
  int64_t mtime = 0, size = 0, at = 0;  // at: the clock, read when the change was made
  std::optional<int64_t> mtimeNs;       // the modification time in nanoseconds, when known
  bool maybeStored = false;             // Status, Uploaded: the row's maybe_stored mark

  /// Where a caller waiting for this change's commit learns its outcome.
  struct Waiter {
    bool done = false;
    std::optional<base::Error> err;
  };
  Waiter* waiter = nullptr;
};

/// Commits queued row changes in groups: one transaction every `interval` or every `maxRows`
/// changes, whichever comes first, and at once for a change somebody waits for. Changes are
/// committed in the order they were queued, so each row goes through the same states as
/// with one commit per change, only fewer of them reach the disk. Thread-safe.
class GroupWriter {
 public:
  GroupWriter(Pool& pool, GroupCommitOptions opts);
  ~GroupWriter();
  GroupWriter(const GroupWriter&) = delete;
  GroupWriter& operator=(const GroupWriter&) = delete;

  /// Queues a change; returns at once.
  void Enqueue(RowChange c);
  /// Queues a change and waits until its group is committed; the commit's error after all
  /// attempts, wrapped by nobody.
  base::Result<void> EnqueueAndWait(RowChange c);
  /// Queues the changes together and waits until they are committed; the first change's
  /// error that was lost.
  base::Result<void> EnqueueAllAndWait(std::vector<RowChange> cs);

  /// Returns once every change queued before the call is committed or reported lost.
  void Flush();
  /// Flush, then stop the thread. Idempotent.
  void Finish();

 private:
  void run();
  // One transaction with the changes; retried as the options say.
  base::Result<void> commit(const std::vector<RowChange>& changes);
  // After a group failed: each change in a statement of its own; the errors, by change.
  std::vector<std::optional<base::Error>> commitOneByOne(const std::vector<RowChange>& changes);
  base::Result<void> commitOnce(const std::vector<RowChange>& changes);
  // Whether the cache file is still the one opened, at most once per checkEvery.
  void checkFile();
  void breakDown(const base::Error& why);

  Pool& pool_;
  const GroupCommitOptions opts_;

  std::mutex mu_;
  std::condition_variable wake_;  // the writer thread
  std::condition_variable done_;  // callers of Flush and EnqueueAndWait
  std::vector<RowChange> queued_;
  uint64_t roundsBegun_ = 0;   // rounds of the writer that took the queue
  uint64_t roundsDone_ = 0;    // and that finished their commit
  bool urgent_ = false;        // somebody waits: commit without waiting for the interval
  bool stop_ = false;
  bool stopped_ = false;
  // Only the writer's thread touches these.
  bool broken_ = false;                // onBroken was called
  std::optional<base::Error> moved_;   // the cache file is not the one opened: nothing is written
  std::chrono::steady_clock::time_point lastCheck_{};

  std::thread thread_;
};

}  // namespace db
