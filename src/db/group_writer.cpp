#include "db/group_writer.h"


#include "db/pool.h"
#include "db/statements.h"

namespace db {

namespace {

base::Result<void> runChange(Conn& conn, const RowChange& c) {
  if (c.op == RowChange::Op::Mark || c.op == RowChange::Op::Unmark) {
    TRY_ASSIGN(Stmt * s, conn.Cached(c.op == RowChange::Op::Mark ? sql::kMarkMaybeStored : sql::kUnmarkMaybeStored));
    StmtReset reset(*s);
    s->Bind(1, c.domain);
    s->Bind(2, c.abs);
    return s->Run();
  }
  if (c.op == RowChange::Op::Uploaded) {
    TRY_ASSIGN(Stmt * s, conn.Cached(sql::kMarkUploaded));
    StmtReset reset(*s);
    s->Bind(1, c.rel);
    s->Bind(2, c.mtime);
    s->Bind(3, c.size);
    s->Bind(4, c.at);
    s->Bind(5, c.at);
    s->BindNullable(6, c.mtimeNs);
    s->Bind(7, c.domain);
    s->Bind(8, c.abs);
    s->Bind(9, int64_t{c.maybeStored});
    return s->Run();
  }
  TRY_ASSIGN(Stmt * s, conn.Cached(sql::kUpdateFileStatus));
  StmtReset reset(*s);
  s->Bind(1, c.status);
  s->Bind(2, c.mtime);
  s->Bind(3, c.size);
  s->Bind(4, c.at);
  s->Bind(5, c.errText);
  s->BindNullable(6, c.mtimeNs);
  s->Bind(7, c.domain);
  s->Bind(8, c.abs);
  s->Bind(9, int64_t{c.maybeStored});
  return s->Run();
}

// The message the single-row operation gives its failure.
base::Error wrapLike(const RowChange& c, const base::Error& cause) {
  if (c.op == RowChange::Op::Uploaded) return cause.Wrap("failed to record upload of " + c.rel);
  if (c.op == RowChange::Op::Mark || c.op == RowChange::Op::Unmark) return cause.Wrap("failed to mark " + c.abs);
  return cause.Wrap("failed to update status for " + c.abs);
}

}  // namespace

GroupWriter::GroupWriter(Pool& pool, GroupCommitOptions opts) : pool_(pool), opts_(std::move(opts)) {
  thread_ = std::thread([this] { run(); });
}

GroupWriter::~GroupWriter() { Finish(); }

void GroupWriter::Enqueue(RowChange c) {
  bool full;
  {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(c));
    full = queued_.size() == opts_.maxRows;
  }
  // Only a full group wakes the writer early; otherwise its interval does.
  if (full) wake_.notify_one();
}

base::Result<void> GroupWriter::EnqueueAndWait(RowChange c) {
  std::vector<RowChange> one;
  one.push_back(std::move(c));
  return EnqueueAllAndWait(std::move(one));
}

base::Result<void> GroupWriter::EnqueueAllAndWait(std::vector<RowChange> cs) {
  RowChange::Waiter w;
  std::unique_lock lock(mu_);
  if (stopped_) return base::Error("the cache's group writer has stopped");
  for (RowChange& c : cs) {
    c.waiter = &w;
    queued_.push_back(std::move(c));
  }
  urgent_ = true;
  wake_.notify_one();
  done_.wait(lock, [&] { return w.done; });
  if (w.err) return *w.err;
  return base::Ok();
}

void GroupWriter::Flush() {
  std::unique_lock lock(mu_);
  if (stopped_) return;
  // A round that begins after this call takes every change queued before it.
  uint64_t target = roundsBegun_ + 1;
  urgent_ = true;
  wake_.notify_one();
  done_.wait(lock, [&] { return roundsDone_ >= target || stopped_; });
}

void GroupWriter::Finish() {
  {
    std::unique_lock lock(mu_);
    if (stopped_ || !thread_.joinable()) return;
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void GroupWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    auto deadline = std::chrono::steady_clock::now() + opts_.interval;
    wake_.wait_until(lock, deadline, [&] { return stop_ || urgent_ || queued_.size() >= opts_.maxRows; });

    std::vector<RowChange> changes;
    changes.swap(queued_);
    bool stopping = stop_;
    urgent_ = false;
    ++roundsBegun_;

    if (!changes.empty()) {
      lock.unlock();
      checkFile();
      base::Result<void> r = moved_ ? base::Result<void>(*moved_) : commit(changes);
      // One bad row must not sink the whole group: after the group's attempts each change
      // is tried on its own, and only those that still fail are lost.
      std::vector<std::optional<base::Error>> failed;
      if (!r) failed = moved_ ? std::vector<std::optional<base::Error>>(changes.size(), *moved_) : commitOneByOne(changes);
      if (!r && !moved_) {
        for (const auto& f : failed) {
          if (f) {
            breakDown(*f);
            break;
          }
        }
      }
      lock.lock();
      for (size_t i = 0; i < changes.size(); ++i) {
        RowChange& c = changes[i];
        if (c.waiter != nullptr) {
          c.waiter->done = true;
          if (!r && failed[i] && !c.waiter->err) c.waiter->err = wrapLike(c, *failed[i]);
        }
      }
      if (!r && opts_.onLost) {
        lock.unlock();
        for (size_t i = 0; i < changes.size(); ++i) {
          const RowChange& c = changes[i];
          if (c.waiter != nullptr || !failed[i] || c.op == RowChange::Op::Unmark) continue;
          opts_.onLost(LostChange{c.op == RowChange::Op::Uploaded ? kUploaded : c.status, c.domain, c.abs, c.rel,
                                  c.size, wrapLike(c, *failed[i])});
        }
        lock.lock();
      }
    }
    ++roundsDone_;
    done_.notify_all();
    if (stopping && queued_.empty()) break;
  }
  stopped_ = true;
  done_.notify_all();
}

void GroupWriter::breakDown(const base::Error& why) {
  if (broken_) return;
  broken_ = true;
  if (opts_.onBroken) opts_.onBroken(why);
}

void GroupWriter::checkFile() {
  if (moved_ || !opts_.checkFile) return;
  auto now = std::chrono::steady_clock::now();
  if (lastCheck_ != std::chrono::steady_clock::time_point{} && now - lastCheck_ < opts_.checkEvery) return;
  lastCheck_ = now;
  // Commits into a file that no path names any more succeed, and are lost all the same.
  if (auto r = opts_.checkFile(); !r) {
    moved_ = r.error();
    breakDown(r.error());
  }
}

base::Result<void> GroupWriter::commit(const std::vector<RowChange>& changes) {
  base::Result<void> r = base::Ok();
  for (int attempt = 1; attempt <= opts_.attempts; ++attempt) {
    if (attempt > 1) {
      if (opts_.onRetry) opts_.onRetry(attempt, r.error());
      std::this_thread::sleep_for(opts_.retryPause);
    }
    r = commitOnce(changes);
    if (r) break;
  }
  return r;
}

std::vector<std::optional<base::Error>> GroupWriter::commitOneByOne(const std::vector<RowChange>& changes) {
  std::vector<std::optional<base::Error>> failed(changes.size());
  base::Result<Pool::Lease> conn = pool_.Acquire();
  for (size_t i = 0; i < changes.size(); ++i) {
    if (!conn) {
      failed[i] = conn.error();
      continue;
    }
    if (auto r = runChange(**conn, changes[i]); !r) failed[i] = r.error();
  }
  return failed;
}

base::Result<void> GroupWriter::commitOnce(const std::vector<RowChange>& changes) {
  TRY_ASSIGN(Pool::Lease conn, pool_.Acquire());
  // A group may hold the mark that lets a body go out, which the next run must find after a
  // power cut as well: each group's commit reaches the disk (the journal synced) before it
  // counts. The setting is the connection's and costs nothing by itself; a connection opened
  // anew gets it here too.
  TRY_ASSIGN(Stmt * durable, conn->Cached("PRAGMA synchronous = FULL"));
  {
    StmtReset reset(*durable);
    TRY(durable->Run());
  }
  TRY_ASSIGN(Stmt * begin, conn->Cached("BEGIN IMMEDIATE"));
  {
    StmtReset reset(*begin);
    TRY(begin->Run());
  }
  auto body = [&]() -> base::Result<void> {
    for (const RowChange& c : changes) TRY(runChange(*conn, c));
    TRY_ASSIGN(Stmt * end, conn->Cached("COMMIT"));
    StmtReset reset(*end);
    return end->Run();
  };
  base::Result<void> r = body();
  if (!r && !conn->db.InAutocommit()) (void)conn->db.Exec("ROLLBACK");
  return r;
}

}  // namespace db
