#include "db/group_writer.h"

#include <ctime>

#include "db/pool.h"
#include "db/statements.h"

namespace db {

namespace {

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

base::Result<void> runChange(Conn& conn, const RowChange& c) {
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
    return s->Run();
  }
  TRY_ASSIGN(Stmt * s, conn.Cached(c.counted ? sql::kUpdateFileStatus : sql::kUpdateFileStatusUncounted));
  StmtReset reset(*s);
  s->Bind(1, c.status);
  s->Bind(2, c.mtime);
  s->Bind(3, c.size);
  s->Bind(4, c.at);
  s->Bind(5, c.errText);
  s->BindNullable(6, c.mtimeNs);
  s->Bind(7, c.domain);
  s->Bind(8, c.abs);
  return s->Run();
}

// The message the single-row operation gives its failure.
base::Error wrapLike(const RowChange& c, const base::Error& cause) {
  if (c.op == RowChange::Op::Uploaded) return cause.Wrap("failed to record upload of " + c.rel);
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
  RowChange::Waiter w;
  c.waiter = &w;
  std::unique_lock lock(mu_);
  queued_.push_back(std::move(c));
  urgent_ = true;
  wake_.notify_one();
  done_.wait(lock, [&] { return w.done; });
  if (w.err) return *w.err;
  return base::Ok();
}

void GroupWriter::SetUploadQueue(std::string domain, const std::vector<FileToUploadEntry>& queue,
                                 const std::atomic<size_t>& next) {
  {
    std::lock_guard lock(mu_);
    premarkDomain_ = std::move(domain);
    uploadQueue_ = &queue;
    next_ = &next;
    premarkEnd_ = next.load();
  }
  Flush();  // the first marks, before any upload starts
}

bool GroupWriter::TakePremark(std::string_view domain, std::string_view abs) {
  std::unique_lock lock(mu_);
  if (uploadQueue_ == nullptr || domain != premarkDomain_) return false;
  // Uploads are catching up with the marks: the writer tops them up before its interval.
  if (premarkEnd_ < uploadQueue_->size() && premarkEnd_ < next_->load() + opts_.lead / 2) {
    urgent_ = true;
    wake_.notify_one();
  }
  auto it = marks_.find(abs);
  if (it == marks_.end()) return false;
  if (it->second.kind == MarkState::Kind::Committing) {
    urgent_ = true;
    wake_.notify_one();
    done_.wait(lock, [&] {
      it = marks_.find(abs);
      return it == marks_.end() || it->second.kind == MarkState::Kind::Committed;
    });
    if (it == marks_.end()) return false;  // the group failed: the caller marks the row itself
  }
  marks_.erase(it);
  return true;
}

void GroupWriter::Flush() {
  std::unique_lock lock(mu_);
  if (stopped_) return;
  // A round that begins after this call takes every change queued before it, and tops up
  // the marks ahead.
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

    // The files to mark ahead: up to `lead` beyond the next one an upload will take. None
    // once the run ends: whatever is left was not started.
    size_t from = premarkEnd_, to = premarkEnd_;
    if (uploadQueue_ != nullptr && !stop_) {
      size_t want = std::min(uploadQueue_->size(), next_->load() + opts_.lead);
      to = std::max(from, want);
      // Files the uploads took already need no mark ahead: they mark themselves.
      from = std::max(from, std::min(next_->load(), to));
      for (size_t i = from; i < to; ++i) marks_.emplace((*uploadQueue_)[i].AbsolutePath, MarkState{});
      premarkEnd_ = to;
    }
    std::vector<RowChange> changes;
    changes.swap(queued_);
    bool stopping = stop_;
    urgent_ = false;
    ++roundsBegun_;

    if (!changes.empty() || from < to) {
      lock.unlock();
      base::Result<void> r = commit(changes, from, to);
      // One bad row must not sink the whole group: after the group's attempts each change
      // is tried on its own, and only those that still fail are lost.
      std::vector<std::optional<base::Error>> failed;
      if (!r) failed = commitOneByOne(changes);
      lock.lock();
      for (size_t i = from; i < to; ++i) {
        std::string_view key = (*uploadQueue_)[i].AbsolutePath;
        if (r) {
          if (auto it = marks_.find(key); it != marks_.end()) {
            it->second.kind = MarkState::Kind::Committed;
            it->second.prior = std::move(priors_[i - from]);
          }
        } else {
          marks_.erase(key);
        }
      }
      priors_.clear();
      for (size_t i = 0; i < changes.size(); ++i) {
        RowChange& c = changes[i];
        if (c.waiter != nullptr) {
          c.waiter->done = true;
          if (!r && failed[i]) c.waiter->err = wrapLike(c, *failed[i]);
        }
      }
      if (!r && opts_.onLost) {
        lock.unlock();
        for (size_t i = 0; i < changes.size(); ++i) {
          const RowChange& c = changes[i];
          if (c.waiter != nullptr || !failed[i]) continue;
          opts_.onLost(LostChange{c.op == RowChange::Op::Uploaded ? kUploaded : c.status, c.domain, c.abs, c.rel,
                                  c.size, wrapLike(c, *failed[i])});
        }
        lock.lock();
      }
    }
    if (stopping && queued_.empty() && !marks_.empty()) {
      lock.unlock();
      restoreUntaken();
      lock.lock();
    }
    ++roundsDone_;
    done_.notify_all();
    if (stopping && queued_.empty()) break;
  }
  stopped_ = true;
  done_.notify_all();
}

base::Result<void> GroupWriter::commit(const std::vector<RowChange>& changes, size_t premarkFrom, size_t premarkTo) {
  base::Result<void> r = base::Ok();
  for (int attempt = 1; attempt <= opts_.attempts; ++attempt) {
    if (attempt > 1) {
      if (opts_.onRetry) opts_.onRetry(attempt, r.error());
      std::this_thread::sleep_for(opts_.retryPause);
    }
    r = commitOnce(changes, premarkFrom, premarkTo);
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

void GroupWriter::restoreUntaken() {
  // Only the writer thread touches the marks once the uploads have ended.
  auto once = [&]() -> base::Result<void> {
    TRY_ASSIGN(Pool::Lease conn, pool_.Acquire());
    TRY(conn->db.Exec("BEGIN IMMEDIATE"));
    auto body = [&]() -> base::Result<void> {
      TRY_ASSIGN(Stmt * s, conn->Cached(sql::kUnmarkUploading));
      for (const auto& [abs, m] : marks_) {
        if (m.kind != MarkState::Kind::Committed || !m.prior.found) continue;
        StmtReset reset(*s);
        s->Bind(1, m.prior.status);
        s->Bind(2, m.prior.attempts);
        s->BindNullable(3, m.prior.lastAttempt);
        s->BindNullable(4, m.prior.lastError);
        s->Bind(5, premarkDomain_);
        s->Bind(6, abs);
        TRY(s->Run());
      }
      return conn->db.Exec("COMMIT");
    };
    base::Result<void> r = body();
    if (!r && !conn->db.InAutocommit()) (void)conn->db.Exec("ROLLBACK");
    return r;
  };
  // Should this fail, the rows stay UPLOADING, which only makes the next run careful with
  // them: it takes a conflict there for a copy of its own.
  for (int attempt = 1; attempt <= opts_.attempts; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(opts_.retryPause);
    if (once()) break;
  }
  marks_.clear();
}

base::Result<void> GroupWriter::commitOnce(const std::vector<RowChange>& changes, size_t premarkFrom,
                                           size_t premarkTo) {
  TRY_ASSIGN(Pool::Lease conn, pool_.Acquire());
  TRY_ASSIGN(Stmt * begin, conn->Cached("BEGIN IMMEDIATE"));
  {
    StmtReset reset(*begin);
    TRY(begin->Run());
  }
  auto body = [&]() -> base::Result<void> {
    priors_.clear();
    if (premarkFrom < premarkTo) {
      TRY_ASSIGN(Stmt * read, conn->Cached(sql::kPriorToMark));
      TRY_ASSIGN(Stmt * s, conn->Cached(sql::kMarkUploading));
      int64_t t = now();
      priors_.resize(premarkTo - premarkFrom);
      for (size_t i = premarkFrom; i < premarkTo; ++i) {
        std::string_view abs = (*uploadQueue_)[i].AbsolutePath;
        {
          StmtReset reset(*read);
          read->Bind(1, premarkDomain_);
          read->Bind(2, abs);
          TRY_ASSIGN(bool found, read->Step());
          Prior& p = priors_[i - premarkFrom];
          p.found = found;
          if (found) {
            TRY_ASSIGN(p.status, read->Text(0));
            TRY_ASSIGN(p.attempts, read->Int(1));
            TRY_ASSIGN(p.lastAttempt, read->NullableInt(2));
            p.lastError = read->NullableText(3);
          }
        }
        StmtReset reset(*s);
        s->Bind(1, t);
        s->Bind(2, premarkDomain_);
        s->Bind(3, abs);
        TRY(s->Run());
      }
    }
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
