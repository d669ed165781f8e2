// The concurrent half of a sync run: a fixed pool of upload threads fed one queued file at a
// time by the dispatcher, which takes a unit of the concurrency limit before it hands a file
// over. An interrupt fires the run's cancellation signal: nothing new starts, uploads in
// flight are cut off, and the run ends with status 130. Each thread keeps its own HTTP connection between files, so a pool (rather than a
// thread per file) is what lets connections be reused.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "cli/command.h"
#include "base/strings.h"
#include "cmd/sync_internal.h"
#include "db/database.h"
#include "uploader/uploader.h"

namespace cmd {
namespace {

/// A counting semaphore whose wait gives up when the run's cancellation signal fires.
class countingSemaphore {
 public:
  explicit countingSemaphore(int64_t units) : free_(units) {}

  /// Takes one unit, waiting while none is free. Fails with the cancellation's error when
  /// the signal has fired, even if a unit is free.
  base::Result<void> Acquire(const base::Cancel& cancel) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (cancel.Fired()) return base::Cancel::Err();
      if (free_ > 0) break;
      // base::Cancel offers no wake-up hook, so a blocked dispatcher looks at the signal
      // now and then; a released unit wakes it at once.
      cv_.wait_for(lock, std::chrono::milliseconds(200));
    }
    --free_;
    return base::Ok();
  }

  void Release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t free_;
};

/// Counts started tasks that have not finished yet.
class waitGroup {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;
};

/// Hands queued files from the dispatcher to the upload threads.
class handoff {
 public:
  void Put(db::FileToUploadEntry e) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(e));
    }
    cv_.notify_one();
  }
  /// The next file, or nothing once the handoff is closed and empty.
  std::optional<db::FileToUploadEntry> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    db::FileToUploadEntry e = std::move(items_.front());
    items_.pop_front();
    return e;
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<db::FileToUploadEntry> items_;
  bool closed_ = false;
};

struct dispatchState {
  countingSemaphore limit;
  waitGroup running;
  std::atomic<int64_t> successful{0};
  std::atomic<int64_t> failed{0};
  int64_t total = 0;
  uploader::Uploader& up;
  const std::string& domain;
  const base::Cancel& cancel;
  SyncObserver& events;
};

std::string str(int64_t n) { return std::to_string(n); }

/// Uploads one queued file and reports its start, its bytes as they go out and its end to
/// the run's observers (the log lines among them) and the counters. Whatever happens, its
/// unit goes back to the limit first and the task is then marked finished.
void uploadWorker(const db::FileToUploadEntry& e, dispatchState& st) {
  struct finish {
    dispatchState& st;
    ~finish() {
      st.limit.Release();
      st.running.Done();
    }
  } guard{st};

  // Handed over just before an interrupt: left as it is, counted as not started.
  if (st.cancel.Fired()) return;
  st.events.Starting(e.RelativePath, e.Size);
  std::optional<base::Error> err;
  uploader::Progress progress;
  int64_t reported = 0;  // this file's bytes the observers have been told about
  progress.Sent = [&](int64_t sent) {
    st.events.Sent(sent - reported);
    reported = sent;
  };
  try {
    auto r = st.up.UploadFile(st.cancel, st.domain, e.AbsolutePath, e.RelativePath, e.Size, &progress, e.MaybeStored);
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
  st.events.Finished(
      FileOutcome{e.RelativePath, e.Size, progress.Attempts, err, err && uploader::isPermanent(*err)});
}

}  // namespace

void LogLines::Queued(int64_t files, int64_t) { total_ = files; }

void LogLines::Starting(const std::string& path, int64_t bytes) {
  if (!quiet_) base::Log("Uploading " + base::ShowName(path) + " (" + str(bytes) + " bytes)...");
}

void LogLines::Finished(const FileOutcome& e) {
  if (e.Err) {
    base::Log("Failed to upload " + base::ShowName(e.Path) + ": " + e.Err->text());
  } else if (!quiet_) {
    base::Log("Successfully uploaded " + base::ShowName(e.Path));
  }
  // Taken in the same step as the increment, so every value is logged exactly once.
  int64_t done = processed_.fetch_add(1) + 1;
  if (!quiet_) base::Log("Progress: " + str(done) + "/" + str(total_) + " files processed.");
}

base::Result<void> dispatchUploads(const std::vector<db::FileToUploadEntry>& queue, int64_t concurrency,
                                   uploader::Uploader& up, const std::string& domain,
                                   const base::Cancel& cancel, SyncObserver& events) {
  if (concurrency < 1) concurrency = 1;
  dispatchState st{countingSemaphore(concurrency), {}, {}, {}, static_cast<int64_t>(queue.size()), up,
                   domain, cancel, events};
  handoff work;

  // No more threads than units (a unit is held by every running upload) nor than files.
  int64_t want = std::min<int64_t>(concurrency, st.total);
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(want));
  std::optional<std::string> startFailure;
  for (int64_t i = 0; i < want; ++i) {
    try {
      pool.emplace_back([&work, &st] {
        while (auto e = work.Take()) uploadWorker(*e, st);
      });
    } catch (const std::system_error& ex) {
      startFailure = ex.what();
      break;
    }
  }
  if (pool.empty() && st.total > 0) {
    return base::Error("cannot start upload threads: " + startFailure.value_or("unknown reason"));
  }
  // Fewer threads than asked for (the system refused more) only means fewer uploads at once.

  for (const auto& e : queue) {
    // The signal fires only on an interrupt: no further upload starts.
    if (!st.limit.Acquire(cancel)) break;
    st.running.Add();
    work.Put(e);
  }
  st.running.Wait();
  work.Close();
  for (auto& t : pool) t.join();
  events.UploadsEnded();

  int64_t ok = st.successful.load();
  int64_t bad = st.failed.load();
  if (cancel.Fired()) {
    base::Log("Interrupted: " + str(ok) + " uploaded, " + str(bad) + " failed, " + str(st.total - ok - bad) +
              " not started.");
    return base::Error::WithPayload("interrupted", cli::ExitStatus{130});
  }
  base::Log("Upload process finished. Successful: " + str(ok) + ", Failed: " + str(bad) + ".");
  if (bad > 0) return base::Error(base::Sprintf("%lld files failed to upload. Check logs for details", (long long)bad));
  return base::Ok();
}

}  // namespace cmd
