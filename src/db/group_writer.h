#pragma once
// The upload phase's cache writer: status changes of many upload threads committed in
// groups by one thread, so no upload waits for a commit of its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "db/database.h"

namespace db {

class Pool;

/// One queued change of one row, made exactly as the single-row operation would make it.
struct RowChange {
  enum class Op : uint8_t { Status, Uploaded };
  Op op = Op::Status;
  bool counted = true;  // Status: raises the attempt count
  std::string domain, abs, rel, status, errText;
  int64_t mtime = 0, size = 0, at = 0;  // at: the clock, read when the change was made
  std::optional<int64_t> mtimeNs;       // the modification time in nanoseconds, when known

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
/// with one commit per change, only fewer of them reach the disk. Ahead of the upload
/// threads it marks the next files of the upload queue UPLOADING, so that an upload finds
/// its start already committed. Thread-safe.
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

  /// From now on keeps the files of `queue` from index `next` on marked UPLOADING, up to
  /// `lead` files ahead. Both must outlive Finish. Returns once the first group is committed.
  void SetUploadQueue(std::string domain, const std::vector<FileToUploadEntry>& queue,
                      const std::atomic<size_t>& next);
  /// True when the row's UPLOADING mark, with its attempt counted, was committed ahead of
  /// the upload; the mark is then used up. Waits for a mark that is being committed.
  bool TakePremark(std::string_view domain, std::string_view abs);

  /// Returns once every change queued before the call is committed or reported lost.
  void Flush();
  /// Flush, then stop the thread. Idempotent. Rows marked ahead that no upload took (the run
  /// was interrupted) get back what they held before the mark: they were never started.
  void Finish();

 private:
  void run();
  // One transaction with the premarks and the changes; retried as the options say.
  base::Result<void> commit(const std::vector<RowChange>& changes, size_t premarkFrom, size_t premarkTo);
  // After a group failed: each change in a statement of its own; the errors, by change.
  std::vector<std::optional<base::Error>> commitOneByOne(const std::vector<RowChange>& changes);
  base::Result<void> commitOnce(const std::vector<RowChange>& changes, size_t premarkFrom, size_t premarkTo);
  // The rows marked ahead and never taken, back to their state before the mark.
  void restoreUntaken();

  // What a row held before its mark ahead, to give back should no upload take it.
  struct Prior {
    bool found = false;
    std::string status;
    int64_t attempts = 0;
    std::optional<int64_t> lastAttempt;
    std::optional<std::string> lastError;
  };
  struct MarkState {
    enum class Kind : uint8_t { Committing, Committed } kind = Kind::Committing;
    Prior prior;
  };

  Pool& pool_;
  const GroupCommitOptions opts_;

  std::mutex mu_;
  std::condition_variable wake_;  // the writer thread
  std::condition_variable done_;  // callers of Flush, EnqueueAndWait and TakePremark
  std::vector<RowChange> queued_;
  uint64_t roundsBegun_ = 0;   // rounds of the writer that took the queue
  uint64_t roundsDone_ = 0;    // and that finished their commit
  bool urgent_ = false;        // somebody waits: commit without waiting for the interval
  bool stop_ = false;
  bool stopped_ = false;

  // The upload queue whose files are marked ahead.
  std::string premarkDomain_;
  const std::vector<FileToUploadEntry>* uploadQueue_ = nullptr;
  const std::atomic<size_t>* next_ = nullptr;
  size_t premarkEnd_ = 0;  // files [0, premarkEnd_) were marked or offered
  std::unordered_map<std::string_view, MarkState> marks_;  // keys point into the upload queue
  std::vector<Prior> priors_;  // of the group being committed, by its premark index

  std::thread thread_;
};

}  // namespace db
