#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

// A thin owner layer over the SQLite C API. Errors carry sqlite3_errmsg's text.
// Neither type is thread-safe: a connection and its statements are used by one thread at a time.

namespace db {

class Stmt;

/// One database connection; closed on destruction.
class Db {
 public:
  Db() = default;
  ~Db();
  Db(Db&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  /// Opens (creating if missing) the file at `path`, taken literally as a file name.
  static base::Result<Db> Open(const std::string& path);
  /// Opens the existing file at `path` for reading only: nothing is created or written, and
  /// when no write-ahead log is beside it, none is made (the file holds every row then).
  static base::Result<Db> OpenReadOnly(const std::string& path);

  /// Runs one or more statements in one sqlite3_exec call; result rows are dropped.
  base::Result<void> Exec(const char* sql);
  /// Compiles one statement.
  base::Result<Stmt> Prepare(std::string_view sql);
  /// Closes the connection; statements must have been finalised first.
  base::Result<void> Close();

  /// The primary result code of the last failed call on this connection (SQLITE_BUSY, ...).
  int ErrCode() const { return sqlite3_errcode(db_) & 0xff; }
  /// False while an explicit transaction is open.
  bool InAutocommit() const { return sqlite3_get_autocommit(db_) != 0; }
  sqlite3* raw() const { return db_; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  base::Error lastError() const;
  sqlite3* db_ = nullptr;
};

/// One compiled statement; finalised on destruction.
/// Bind errors are remembered and reported by the next Step, so call sites stay flat.
class Stmt {
 public:
  Stmt() = default;
  ~Stmt();
  Stmt(Stmt&& o) noexcept : s_(std::exchange(o.s_, nullptr)), bindRc_(std::exchange(o.bindRc_, SQLITE_OK)) {}
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  explicit operator bool() const { return s_ != nullptr; }

  // Parameters are numbered from 1. Texts are bound without a copy: the caller keeps them
  // alive until Reset (every user resets through StmtReset before its arguments go away).
  void Bind(int i, std::string_view text);
  void Bind(int i, int64_t v);
  /// NULL for nullopt.
  void BindNullable(int i, std::optional<int64_t> v);
  void BindNullable(int i, const std::optional<std::string>& v);
  void BindNull(int i);

  /// true: a row is ready; false: the statement is done.
  base::Result<bool> Step();
  /// Steps to the end, dropping any rows.
  base::Result<void> Run();
  /// Back to the start with all parameters cleared; the compiled form is kept.
  void Reset();

  // Column readers, numbered from 0. A NULL where a value is required, or a value that is
  // not an integer where one is required, is an error naming the column.
  base::Result<std::string> Text(int col) const;
  /// Text without a copy: valid until the statement steps again or is reset.
  base::Result<std::string_view> TextView(int col) const;
  /// NullableText without a copy, valid as long as TextView's.
  std::optional<std::string_view> NullableTextView(int col) const;
  std::optional<std::string> NullableText(int col) const;
  base::Result<int64_t> Int(int col) const;
  base::Result<std::optional<int64_t>> NullableInt(int col) const;

 private:
  friend class Db;
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  void noteBind(int rc) {
    if (bindRc_ == SQLITE_OK) bindRc_ = rc;
  }
  base::Error columnError(int col, const char* what) const;
  sqlite3_stmt* s_ = nullptr;
  int bindRc_ = SQLITE_OK;
};

/// Resets a statement when the scope that used it ends, so no read stays open on the
/// connection and no bound text outlives its owner.
class StmtReset {
 public:
  explicit StmtReset(Stmt& s) : s_(s) {}
  ~StmtReset() { s_.Reset(); }
  StmtReset(const StmtReset&) = delete;
  StmtReset& operator=(const StmtReset&) = delete;

 private:
  Stmt& s_;
};

}  // namespace db
