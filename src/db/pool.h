#pragma once
#include <memory>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "db/sqlite.h"

namespace db {

/// How long a connection waits for another process's lock on the file before SQLite reports
/// "database is locked".
inline constexpr std::chrono::milliseconds kBusyTimeout{10000};

/// A test hook, not a setting: the tests that hold the cache locked on purpose would otherwise
/// wait out the full busy timeout in every run. Only a plain number of milliseconds up to a
/// second counts, so the hook can shorten the wait but never lengthen it, and a stray or
/// mistyped value changes nothing.
inline constexpr const char* kBusyTimeoutEnv = "KELVANE_TEST_BUSY_TIMEOUT_MS";

/// The busy timeout `value` (the hook's setting, or null when unset) asks for: a plain decimal
/// number from 1 to 1000 (milliseconds); anything else (empty, signs, spaces, units, zero,
/// larger numbers) leaves kBusyTimeout.
std::chrono::milliseconds BusyTimeoutFrom(const char* value);

/// The busy timeout connections of this process use: kBusyTimeout unless the hook shortens it
/// (read once).
std::chrono::milliseconds BusyTimeout();

/// One pooled connection and the statements compiled on it.
struct Conn {
  Db db;
  // Declared after db so they are finalised before the connection closes.
  std::vector<std::pair<const char*, std::unique_ptr<Stmt>>> stmts;  // stable addresses

  /// The statement for `sql`, compiled on first use and reused afterwards. `sql` must be a
  /// constant with static storage: it is looked up by address.
  base::Result<Stmt*> Cached(const char* sql);
};

/// A pool of connections to one database file. Connections are opened on demand (so nothing
/// touches the file until the first statement) and kept for reuse, up to `maxConns` of them
/// (0: no bound); a caller that finds them all on loan waits for one to come back. Thread-safe.
class Pool {
 public:
  /// `readOnly`: connections only read an existing file and change nothing on disk.
  explicit Pool(std::string path, size_t maxConns = 0, bool readOnly = false)
      : path_(std::move(path)), maxConns_(maxConns), readOnly_(readOnly) {}
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  /// A connection on loan; it goes back to the pool when the lease ends.
  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (conn_) pool_->release(std::move(conn_));
    }
    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }

   private:
    Pool* pool_;
    std::unique_ptr<Conn> conn_;
  };

  /// An idle connection, or a new one with the connection settings applied.
  /// Fails with SQLite's message when the file cannot be opened or set up, and with
  /// "database is closed" after Close.
  base::Result<Lease> Acquire();

  /// Closes the idle connections now and leased ones when they come back; later Acquire
  /// calls fail. Returns the first error of closing. A second call does nothing.
  base::Result<void> Close();

  const std::string& path() const { return path_; }

 private:
  base::Result<std::unique_ptr<Conn>> open() const;
  void release(std::unique_ptr<Conn> conn);
  void forget();  // a connection that was counted is gone

  const std::string path_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
  bool closed_ = false;
  const size_t maxConns_;
  const bool readOnly_;
  size_t opened_ = 0;  // connections open now, idle or on loan, or being opened
  struct waiter {
    std::condition_variable cv;
    bool woken = false;
    std::unique_ptr<Conn> conn;  // handed over by release
    bool mayOpen = false;        // or the right to open one
    std::chrono::steady_clock::time_point since;
  };
  std::deque<waiter*> waiters_;
};

}  // namespace db
