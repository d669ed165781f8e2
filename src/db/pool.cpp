#include "db/pool.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace db {

namespace {

constexpr std::chrono::milliseconds kBusyTimeout{10000};

// The busy timeout comes first: the other two settings take locks themselves, and many
// threads opening a new file at once would otherwise fail at once with "database is locked".
// Each setting is its own exec so the order is plain.
constexpr const char* kConnectionSettings[] = {
    "PRAGMA busy_timeout = 10000",
    "PRAGMA journal_mode = WAL",
    "PRAGMA synchronous = NORMAL",
};

// Runs a connection setting, waiting out a lock for as long as the busy timeout. Switching a
// new file to WAL needs an exclusive lock after a shared one; when several connections do that
// at once SQLite reports "database is locked" immediately, without its busy handler (waiting
// could deadlock), so the loser backs off and tries again here.
base::Result<void> applySetting(Db& db, const char* sql) {
  auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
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
  TRY_ASSIGN(conn->db, Db::Open(path_));
  for (const char* setting : kConnectionSettings) TRY(applySetting(conn->db, setting));
  return conn;
}

base::Result<Pool::Lease> Pool::Acquire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return base::Error("database is closed");
    if (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
  }
  // Opened outside the lock: setting up a connection may wait for the busy timeout.
  TRY_ASSIGN(std::unique_ptr<Conn> conn, open());
  return Lease(this, std::move(conn));
}

void Pool::release(std::unique_ptr<Conn> conn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A connection left inside a transaction (a failed rollback) must not serve the next
    // caller, whose statement would silently join that transaction.
    if (!closed_ && conn->db.InAutocommit()) {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  (void)closeConn(std::move(conn));
}

base::Result<void> Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    idle.swap(idle_);
  }
  base::Result<void> first = base::Ok();
  for (auto& conn : idle) {
    base::Result<void> r = closeConn(std::move(conn));
    if (!r && first) first = std::move(r);
  }
  return first;
}

}  // namespace db
