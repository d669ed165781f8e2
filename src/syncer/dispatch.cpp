// The concurrent half of a sync run: a fixed pool of upload threads, as many as the
// concurrency allows, each taking the next queued file itself (one atomic step, no hand-off).
// An interrupt fires the run's cancellation signal: nothing new starts, uploads in flight are
// cut off, and the run ends with an "interrupted" error caused by the cancellation. A cache
// that can no longer record, or a token the service refuses, stops the run the same way
// except that uploads in flight finish. Each thread keeps its own HTTP connection between
// files, so a pool (rather than a thread per file) is what lets connections be reused.
//
// The next run replaces a file whose row says it may be stored, so that mark must be on disk
// before any byte of the body goes out. Waiting for it on the way to the wire would cost every
// file a synced commit; instead a marker thread commits the marks of the next files ahead of
// the upload threads (a window of twice the concurrency), and a thread takes a file whose mark
// is durable already. The price, after a crash, is at most the window's files taken for
// possibly stored, which only means that a conflict on one of them replaces it. Marks of files
// that never started are taken back at the end. The uploads' status changes go to the cache's
// group writer, and everything is on disk before the summary.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "syncer/syncer.h"
#include "db/database.h"
#include "syncer/internal.h"
#include "uploader/uploader.h"

namespace syncer {
namespace {

struct dispatchState {
  const std::deque<db::FileToUploadEntry>& queue;
  std::atomic<size_t> next{0};  // the next queued file to take
  std::atomic<int64_t> successful{0};
  std::atomic<int64_t> failed{0};
  std::atomic<int64_t> bytesSent{0};  // sizes of the files uploaded
  int64_t total = 0;
  uploader::Uploader& up;
  const base::Cancel& cancel;
  SyncObserver& events;
  const std::string& domain;
  std::string cachePath;
  std::vector<char> begun;  // by index: its upload started (each written by one thread)

  // Why no further upload may start, once something said so.
  std::atomic<bool> stopped{false};
  std::mutex stopMu;
  std::optional<base::Error> stopWhy;
  std::atomic<bool> writeFailed{false};  // the cache could not write a change

  // Marks made ahead: files [0, marked) are marked on disk as possibly stored.
  bool marking = false;
  size_t window = 0;
  std::mutex markMu;
  std::condition_variable markMoved;  // marked grew, or the run stops
  std::condition_variable wantMarks;  // the marks ahead ran low, or the run stops
  std::atomic<size_t> marked{0};  // written under markMu; read without it on the way to a file

  void Stop(const base::Error& why) {
    {
      std::lock_guard lock(stopMu);
      if (!stopWhy) stopWhy = why;
    }
    stopped.store(true);
    std::lock_guard lock(markMu);
    markMoved.notify_all();
    wantMarks.notify_all();
  }
  bool Halted() const { return stopped.load() || cancel.Fired(); }
  /// Stops the run because the cache failed to record `cause`.
  void CacheFailed(const base::Error& cause) {
    if (cause.As<db::CacheMoved>() != nullptr) return Stop(cause);  // it names the file itself
    writeFailed.store(true);
    Stop(base::Error("the cache " + cachePath + " cannot record uploads: " + cause.text(), cause));
  }
};

/// Uploads one queued file and reports its start, its bytes as they go out and its end to
/// the run's observers (the log lines among them) and the counters.
void uploadWorker(size_t at, dispatchState& st) {
  const db::FileToUploadEntry& e = st.queue[at];
  // Taken just as the run stopped: left as it is, counted as not started.
  if (st.Halted()) return;
  st.begun[at] = 1;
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
  progress.Retrying = [&](int attempt, std::chrono::milliseconds wait, std::optional<std::chrono::seconds> asked,
                          bool first) {
    st.events.Retrying(RetryNote{rel, attempt, static_cast<double>(wait.count()) / 1000.0,
                                 asked ? static_cast<int64_t>(asked->count()) : 0, asked.has_value(), first});
  };
  progress.Replacing = [&] { st.events.Replacing(rel); };
  try {
    auto r = st.up.UploadFile(st.cancel, abs, rel, e.Size, &progress, e.MaybeStored, st.marking);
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
  if (err && uploader::IsCacheFailure(*err)) {
    // Nothing went out and nothing was written: as if it had not been taken.
    st.begun[at] = 0;
    st.CacheFailed(*err);
    return;
  }
  (err ? st.failed : st.successful).fetch_add(1);
  if (!err) st.bytesSent.fetch_add(e.Size);
  st.events.Finished(
      FileOutcome{rel, e.Size, progress.Attempts, err, err && uploader::isPermanent(*err)});
  if (err && uploader::TokenRefused(*err)) {
    // Every other file would be sent in full only to be refused the same way.
    st.Stop(base::Error("the service refused the access token for " + st.domain +
                        "; store a new one with: kelvane-cli login --domain " + st.domain));
  }
}

// How often a wait for marks looks at the run's cancel, which wakes no one when it fires.
constexpr std::chrono::milliseconds kHaltCheck{100};

/// Whether the marks ahead of the threads ran low: half the window or fewer of the files not
/// yet taken are marked. The marker then tops them up to the whole window in one commit, so it
/// wakes, and commits, once for every half window of files rather than for each one.
bool marksLow(const dispatchState& st) {
  const size_t marked = st.marked.load();
  return marked < st.queue.size() && marked <= st.next.load() + st.window / 2;
}

/// The marker thread: keeps the marks of the next `window` files on disk ahead of the threads.
void markAhead(dispatchState& st, db::Manager& cache, const std::string& domain) {
  const size_t n = st.queue.size();
  std::vector<std::string_view> batch;
  for (;;) {
    size_t from, to;
    {
      std::unique_lock lock(st.markMu);
      // An interrupt fires the cancel without waking anyone: the waits look again now and then.
      while (!st.wantMarks.wait_for(lock, kHaltCheck, [&] { return st.Halted() || marksLow(st); })) {
      }
      if (st.Halted()) {
        st.markMoved.notify_all();  // a thread waiting for its mark is to stop waiting
        return;
      }
      from = st.marked;
      to = std::min(n, st.next.load() + st.window);
    }
    batch.clear();
    for (size_t i = from; i < to; ++i) batch.push_back(st.queue[i].AbsolutePath);
    if (auto r = cache.MarkMaybeStored(domain, batch); !r) {
      st.CacheFailed(r.error());
      return;
    }
    std::lock_guard lock(st.markMu);
    st.marked = to;
    st.markMoved.notify_all();
  }
}

/// Waits until file `at` is marked on disk; false when the run stops first.
bool awaitMark(dispatchState& st, size_t at) {
  // Most files find their mark made and the marks ahead plentiful: nothing to wait for and
  // no one to wake. The thread that takes the marks low wakes the marker under its lock.
  if (st.marked.load() > at && !marksLow(st)) return true;
  std::unique_lock lock(st.markMu);
  st.wantMarks.notify_one();
  while (!st.markMoved.wait_for(lock, kHaltCheck, [&] { return st.marked > at || st.Halted(); })) {
  }
  return st.marked > at;
}

}  // namespace

base::Result<void> DispatchUploads(const std::deque<db::FileToUploadEntry>& queue, int64_t concurrency,
                                   uploader::Uploader& up, const base::Cancel& cancel, SyncObserver& events,
                                   db::Manager* cache, const std::string& domain, SyncSummary& sum) {
  if (concurrency < 1) concurrency = 1;
  dispatchState st{queue, {}, {}, {}, {}, static_cast<int64_t>(queue.size()), up, cancel, events, domain, {}};
  st.begun.assign(queue.size(), 0);

  if (cache != nullptr) {
    db::GroupCommitOptions groups;
    // A change lost after the writer's attempts is reported as the single-row operation's
    // failure would have been: an upload not recorded counts as failed (its outcome was told
    // already, so this is a problem of it, not a second outcome), a failure not recorded is
    // warned about, and an interrupted file's mark (UPLOADING stays, which means the same to
    // the next run) is let go.
    groups.onLost = [&st](const db::LostChange& c) {
      if (c.Status == db::kUploaded) {
        st.successful.fetch_sub(1);
        st.failed.fetch_add(1);
        st.bytesSent.fetch_sub(c.Size);
        base::Error err("file " + c.RelativePath + " uploaded but recording it failed: " + c.Cause.text(), c.Cause);
        st.events.Problem(FileProblem{FileProblem::Kind::UploadLost, c.RelativePath, std::move(err)});
        return;
      }
      if (c.Status == db::kFailed) {
        st.events.Problem(FileProblem{FileProblem::Kind::FailureLost, c.AbsolutePath, c.Cause});
      }
    };
    // Uploads that cannot be written down would be sent again by every later run: none
    // starts once the cache has failed.
    groups.onBroken = [&st](const base::Error& why) { st.CacheFailed(why); };
    st.cachePath = cache->Path();
    if (auto started = cache->StartGroupCommits(std::move(groups)); !started) cache = nullptr;
  }
  st.marking = cache != nullptr;
  st.window = static_cast<size_t>(2 * concurrency);

  // As many threads as uploads may run at once, and no more than files.
  int64_t want = std::min<int64_t>(concurrency, st.total);
  std::optional<std::thread> marker;
  std::optional<std::string> startFailure;
  if (st.marking && want > 0) {
    try {
      marker.emplace([&st, cache, &domain] { markAhead(st, *cache, domain); });
    } catch (const std::system_error& ex) {
      st.marking = false;  // each upload then waits for its own mark
    }
  }
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(want));
  for (int64_t i = 0; i < want; ++i) {
    try {
      pool.emplace_back([&st] {
        // No further upload starts after an interrupt or a stop.
        while (!st.Halted()) {
          size_t at = st.next.fetch_add(1);
          if (at >= st.queue.size()) break;
          if (st.marking && !awaitMark(st, at)) break;
          uploadWorker(at, st);
        }
      });
    } catch (const std::system_error& ex) {
      startFailure = ex.what();
      break;
    }
  }
  // Fewer threads than asked for (the system refused more) only means fewer uploads at once.
  for (auto& t : pool) t.join();
  if (marker) {
    {
      std::lock_guard lock(st.markMu);
      st.next.store(queue.size());  // nothing more to mark
      st.stopped.store(true);
      st.wantMarks.notify_all();
    }
    marker->join();
  }
  bool stopped = false;
  {
    std::lock_guard lock(st.stopMu);
    stopped = st.stopWhy.has_value();
  }
  if (cache != nullptr) {
    // Marks made ahead of files that never started are taken back: those files stay as they
    // were. A mark that stood before this run stays.
    std::vector<std::string_view> unmark;
    for (size_t i = 0; i < std::min(st.marked.load(), queue.size()); ++i) {
      if (!st.begun[i] && !queue[i].MaybeStored) unmark.push_back(queue[i].AbsolutePath);
    }
    (void)cache->UnmarkMaybeStored(domain, unmark);
    // Every status change is on disk (or reported) before the summary.
    cache->FinishGroupCommits();
    // Commits into a file that the path no longer names would be lost without a word.
    if (auto same = cache->CheckSameFile(); !same) {
      std::lock_guard lock(st.stopMu);
      if (!st.stopWhy) st.stopWhy = same.error();
      stopped = true;
    }
  }
  if (pool.empty() && st.total > 0) {
    return base::Error("cannot start upload threads: " + startFailure.value_or("unknown reason"));
  }
  events.UploadsEnded();

  sum.Uploaded = st.successful.load();
  sum.Failed = st.failed.load();
  sum.BytesSent = st.bytesSent.load();
  if (cancel.Fired()) return Interrupted();
  // A write that failed when every file had begun already stopped nothing: the files it
  // concerns say so themselves, as failures.
  if (stopped && st.writeFailed.load() && sum.Uploaded + sum.Failed == st.total &&
      st.stopWhy->As<db::CacheMoved>() == nullptr) {
    stopped = false;
  }
  if (stopped) {
    sum.Stopped = true;
    return base::Error("uploads stopped: " + st.stopWhy->text(), *st.stopWhy);
  }
  if (sum.Failed > 0) {
    return base::Error(base::Sprintf("%lld files failed to upload. Check logs for details", (long long)sum.Failed));
  }
  return base::Ok();
}

}  // namespace syncer
