#include "db/pool.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace db {

namespace {

// A connection that comes back goes to whoever asks first, which keeps busy callers on the
// CPU; but once the longest waiter has waited this long it is handed the connection directly,
// so no caller starves however many are queued.
constexpr std::chrono::milliseconds kHandOverAfter{2};

// The busy timeout is set first: the other two settings take locks themselves, and many
// threads opening a new file at once would otherwise fail at once with "database is locked".
// Each setting is its own exec so the order is plain.
constexpr const char* kJournalSettings[] = {
    "PRAGMA journal_mode = WAL",
    "PRAGMA synchronous = NORMAL",
};

const std::string& busyTimeoutSetting() {
  static const std::string sql = "PRAGMA busy_timeout = " + std::to_string(BusyTimeout().count());
  return sql;
}

// Runs a connection setting, waiting out a lock for as long as the busy timeout. Switching a
// new file to WAL needs an exclusive lock after a shared one; when several connections do that
// at once SQLite reports "database is locked" immediately, without its busy handler (waiting
// could deadlock), so the loser backs off and tries again here.
base::Result<void> applySetting(Db& db, const char* sql) {
  auto deadline = std::chrono::steady_clock::now() + BusyTimeout();
  std::chrono::milliseconds pause{1};
  for (;;) {
    base::Result<void> r = db.Exec(sql);
    if (r || db.ErrCode() != SQLITE_BUSY || std::chrono::steady_clock::now() + pause > deadline) return r;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

base::Result<void> closeConn(std::unique_ptr<Conn> conn) {
  conn->stmts.clear();
  return conn->db.Close();
}

}  // namespace

std::chrono::milliseconds BusyTimeoutFrom(const char* value) {
  if (value == nullptr || *value == '\0') return kBusyTimeout;
  long long ms = 0;
  for (const char* c = value; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return kBusyTimeout;
    ms = ms * 10 + (*c - '0');
    if (ms > 1000) return kBusyTimeout;  // also stops long digit strings from overflowing
  }
  if (ms == 0) return kBusyTimeout;
  return std::chrono::milliseconds(ms);
}

std::chrono::milliseconds BusyTimeout() {
  static const std::chrono::milliseconds timeout = BusyTimeoutFrom(std::getenv(kBusyTimeoutEnv));
  return timeout;
}

base::Result<Stmt*> Conn::Cached(const char* sql) {
  for (auto& [key, stmt] : stmts) {
    if (key == sql) return stmt.get();
  }
  TRY_ASSIGN(Stmt stmt, db.Prepare(sql));
  stmts.emplace_back(sql, std::make_unique<Stmt>(std::move(stmt)));
  return stmts.back().second.get();
}

Pool::~Pool() {
  // Destroying the connections closes them; an error cannot be reported from here.
  idle_.clear();
}

base::Result<std::unique_ptr<Conn>> Pool::open() const {
  auto conn = std::make_unique<Conn>();
  if (readOnly_) {
    // Journal settings would write; the busy timeout still waits out another process's lock.
    TRY_ASSIGN(conn->db, Db::OpenReadOnly(path_));
    TRY(conn->db.Exec(busyTimeoutSetting().c_str()));
    return conn;
  }
  TRY_ASSIGN(conn->db, Db::Open(path_));
  TRY(applySetting(conn->db, busyTimeoutSetting().c_str()));
  for (const char* setting : kJournalSettings) TRY(applySetting(conn->db, setting));
  return conn;
}

base::Result<Pool::Lease> Pool::Acquire() {
  waiter w;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_) return base::Error("database is closed");
    if (idle_.empty() && maxConns_ != 0 && opened_ >= maxConns_) {
      w.since = std::chrono::steady_clock::now();
      waiters_.push_back(&w);
      // Woken by a connection handed over, by the right to open one, by an idle connection
      // to compete for, or by Close.
      w.cv.wait(lock, [&] { return w.woken || closed_ || !idle_.empty(); });
      if (!w.woken) waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
      if (w.conn) return Lease(this, std::move(w.conn));
      if (closed_) return base::Error("database is closed");
    }
    if (!w.mayOpen) {
      if (!idle_.empty()) {
        std::unique_ptr<Conn> conn = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(conn));
      }
      ++opened_;
    }
  }
  // Opened outside the lock: setting up a connection may wait for the busy timeout.
  base::Result<std::unique_ptr<Conn>> conn = open();
  if (!conn) {
    forget();
    return conn.error();
  }
  return Lease(this, std::move(*conn));
}

void Pool::release(std::unique_ptr<Conn> conn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A connection left inside a transaction (a failed rollback) must not serve the next
    // caller, whose statement would silently join that transaction.
    if (!closed_ && conn->db.InAutocommit()) {
      if (!waiters_.empty() && std::chrono::steady_clock::now() - waiters_.front()->since > kHandOverAfter) {
        waiter* next = waiters_.front();
        waiters_.pop_front();
        next->conn = std::move(conn);
        next->woken = true;
        next->cv.notify_one();
      } else {
        idle_.push_back(std::move(conn));
        if (!waiters_.empty()) waiters_.front()->cv.notify_one();
      }
      return;
    }
  }
  (void)closeConn(std::move(conn));
  forget();
}

void Pool::forget() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!closed_ && !waiters_.empty()) {
    // The slot passes to the longest waiter, which opens a connection of its own.
    waiter* next = waiters_.front();
    waiters_.pop_front();
    next->mayOpen = true;
    next->woken = true;
    next->cv.notify_one();
    return;
  }
  --opened_;
}

base::Result<void> Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    idle.swap(idle_);
    opened_ -= idle.size();
    for (waiter* w : waiters_) {
      w->woken = true;
      w->cv.notify_one();
    }
    waiters_.clear();
  }
  base::Result<void> first = base::Ok();
  for (auto& conn : idle) {
    base::Result<void> r = closeConn(std::move(conn));
    if (!r && first) first = std::move(r);
  }
  return first;
}

}  // namespace db
