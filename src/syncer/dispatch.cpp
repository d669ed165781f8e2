// The concurrent half of a sync run: a fixed pool of upload threads, as many as the
// concurrency allows, each taking the next queued file itself (one atomic step, no hand-off).
// An interrupt fires the run's cancellation signal: nothing new starts, uploads in flight are
// cut off, and the run ends with an "interrupted" error caused by the cancellation. Each
// thread keeps its own HTTP connection between files, so a pool (rather than a thread per
// file) is what lets connections be reused. The uploads' status changes go to the cache's group writer: an upload waits only
// for its own UPLOADING mark (committed with whatever else is queued), its result is
// committed later in a group, and everything is on disk before the summary.
#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "syncer/internal.h"
#include "syncer/syncer.h"
#include "db/database.h"
#include "uploader/uploader.h"

namespace syncer {
namespace {

struct dispatchState {
  std::atomic<size_t> next{0};  // the next queued file to take
  std::atomic<int64_t> successful{0};
  std::atomic<int64_t> failed{0};
  std::atomic<int64_t> bytesSent{0};  // sizes of the files uploaded
  int64_t total = 0;
  uploader::Uploader& up;
  const base::Cancel& cancel;
  SyncObserver& events;
};

/// Uploads one queued file and reports its start, its bytes as they go out and its end to
/// the run's observers (the log lines among them) and the counters.
void uploadWorker(const db::FileToUploadEntry& e, dispatchState& st) {
  // Taken just as an interrupt came: left as it is, counted as not started.
  if (st.cancel.Fired()) return;
  // The queue holds views; this upload's own copies live as long as it does.
  const std::string abs(e.AbsolutePath), rel(e.RelativePath);
  st.events.Starting(rel, e.Size);
  std::optional<base::Error> err;
  uploader::Progress progress;
  int64_t reported = 0;  // this file's bytes the observers have been told about
  progress.Sent = [&](int64_t sent) {
    st.events.Sent(sent - reported);
    reported = sent;
  };
  try {
    auto r = st.up.UploadFile(st.cancel, abs, rel, e.Size, &progress, e.MaybeStored);
    if (!r) err = r.error();
  } catch (const std::exception& ex) {
    // Nothing in the upload is meant to throw; should it (memory exhausted), the file still
    // counts as failed instead of taking the whole run down.
    err = base::Error(ex.what());
  }
  // The file's end counts in full below, whatever its attempts sent.
  if (reported != 0) st.events.Sent(-reported);
  // Cut off by an interrupt: neither uploaded nor failed; the summary counts it as not started.
  if (err && err->SameAs(base::Cancel::Err())) return;
  (err ? st.failed : st.successful).fetch_add(1);
  if (!err) st.bytesSent.fetch_add(e.Size);
  st.events.Finished(
      FileOutcome{rel, e.Size, progress.Attempts, err, err && uploader::isPermanent(*err)});
}

}  // namespace

base::Result<void> DispatchUploads(const std::deque<db::FileToUploadEntry>& queue, int64_t concurrency,
                                   uploader::Uploader& up, const base::Cancel& cancel, SyncObserver& events,
                                   db::Manager* cache, SyncSummary& sum) {
  if (concurrency < 1) concurrency = 1;
  dispatchState st{{}, {}, {}, {}, static_cast<int64_t>(queue.size()), up, cancel, events};

  if (cache != nullptr) {
    db::GroupCommitOptions groups;
    // A change lost after the writer's attempts is reported as the single-row operation's
    // failure would have been: an upload not recorded fails its file, a failure not recorded
    // is warned about, and an interrupted file's mark (UPLOADING stays, which means the same
    // to the next run) is let go.
    groups.onLost = [&st](const db::LostChange& c) {
      if (c.Status == db::kUploaded) {
        st.successful.fetch_sub(1);
        st.failed.fetch_add(1);
        st.bytesSent.fetch_sub(c.Size);
        base::Error err("file " + c.RelativePath + " uploaded but recording it failed: " + c.Cause.text(), c.Cause);
        st.events.Unrecorded(FileOutcome{c.RelativePath, c.Size, 0, err, false});
        return;
      }
      if (c.Status == db::kFailed) {
        st.events.Problem(FileProblem{FileProblem::Kind::FailureLost, c.AbsolutePath, c.Cause});
      }
    };
    if (auto started = cache->StartGroupCommits(std::move(groups)); !started) cache = nullptr;
  }
  // No file is marked UPLOADING ahead of its upload: the next run takes an UPLOADING row for
  // a copy this tool may have stored, and replaces it once on a conflict. That must stay true
  // only of files whose sending began, so each upload's mark is committed when it starts,
  // together with whatever the other threads queued meanwhile.

  // As many threads as uploads may run at once, and no more than files.
  int64_t want = std::min<int64_t>(concurrency, st.total);
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(want));
  std::optional<std::string> startFailure;
  for (int64_t i = 0; i < want; ++i) {
    try {
      pool.emplace_back([&queue, &st] {
        // The signal fires only on an interrupt: no further upload starts.
        while (!st.cancel.Fired()) {
          size_t at = st.next.fetch_add(1);
          if (at >= queue.size()) break;
          uploadWorker(queue[at], st);
        }
      });
    } catch (const std::system_error& ex) {
      startFailure = ex.what();
      break;
    }
  }
  // Fewer threads than asked for (the system refused more) only means fewer uploads at once.
  for (auto& t : pool) t.join();
  // Every status change is on disk (or reported) before the summary.
  if (cache != nullptr) cache->FinishGroupCommits();
  if (pool.empty() && st.total > 0) {
    return base::Error("cannot start upload threads: " + startFailure.value_or("unknown reason"));
  }
  events.UploadsEnded();

  sum.Uploaded = st.successful.load();
  sum.Failed = st.failed.load();
  sum.BytesSent = st.bytesSent.load();
  if (cancel.Fired()) return Interrupted();
  if (sum.Failed > 0) {
    return base::Error(base::Sprintf("%lld files failed to upload. Check logs for details", (long long)sum.Failed));
  }
  return base::Ok();
}

}  // namespace syncer
