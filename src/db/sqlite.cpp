#include "db/sqlite.h"

#include <sys/stat.h>

#include <charconv>

#include "base/strings.h"

namespace db {

Db::~Db() {
  // close_v2 never fails for open statements; it defers until they are finalised.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

base::Error Db::lastError() const { return base::Error(sqlite3_errmsg(db_)); }

base::Result<Db> Db::Open(const std::string& path) {
  sqlite3* raw = nullptr;
  // NOMUTEX: a connection is only ever used by the one thread that leased it.
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  Db db(raw);  // owns the handle even on failure, which SQLite still allocates
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return base::Error(sqlite3_errstr(rc));
    return db.lastError();
  }
  return db;
}

base::Result<Db> Db::OpenReadOnly(const std::string& path) {
  // A read-only connection to a file in WAL mode would still create the "-wal" and "-shm"
  // companions and leave them behind. When there is no "-wal" file every row is in the main
  // file, and "immutable" reads it without locks or companions. When there is one (another
  // process has the cache open, or one was killed), it must be read too; the companions
  // exist already then.
  struct stat st {};
  bool walBeside = ::stat((path + "-wal").c_str(), &st) == 0;
  std::string uri = "file:";
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                 c == '.' || c == '-' || c == '_' || c == '~';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      base::AppendHexByte(uri, c, true);
    }
  }
  uri += walBeside ? "?mode=ro" : "?mode=ro&immutable=1";
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return base::Error(sqlite3_errstr(rc));
    return db.lastError();
  }
  return db;
}

base::Result<void> Db::Exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return base::Error(std::move(text));
  }
  return base::Ok();
}

base::Result<Stmt> Db::Prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return lastError();
  }
  if (s == nullptr) return base::Error("empty statement");
  return Stmt(s);
}

base::Result<void> Db::Close() {
  if (db_ == nullptr) return base::Ok();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    base::Error err = lastError();
    // Leave it to the destructor's close_v2, which cannot leak the handle.
    return err;
  }
  db_ = nullptr;
  return base::Ok();
}

Stmt::~Stmt() {
  if (s_ != nullptr) sqlite3_finalize(s_);
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (s_ != nullptr) sqlite3_finalize(s_);
    s_ = std::exchange(o.s_, nullptr);
    bindRc_ = std::exchange(o.bindRc_, SQLITE_OK);
  }
  return *this;
}

void Stmt::Bind(int i, std::string_view text) {
  // A non-null pointer for the empty text, so it is stored as '' and never as NULL.
  noteBind(sqlite3_bind_text64(s_, i, text.empty() ? "" : text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

void Stmt::Bind(int i, int64_t v) { noteBind(sqlite3_bind_int64(s_, i, v)); }

void Stmt::BindNullable(int i, std::optional<int64_t> v) {
  if (v) {
    Bind(i, *v);
  } else {
    BindNull(i);
  }
}

void Stmt::BindNullable(int i, const std::optional<std::string>& v) {
  if (v) {
    Bind(i, std::string_view(*v));
  } else {
    BindNull(i);
  }
}

void Stmt::BindNull(int i) { noteBind(sqlite3_bind_null(s_, i)); }

base::Result<bool> Stmt::Step() {
  if (bindRc_ != SQLITE_OK) {
    return base::Error(base::Sprintf("binding parameters: %s", sqlite3_errstr(bindRc_)));
  }
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Error(sqlite3_errmsg(sqlite3_db_handle(s_)));
}

base::Result<void> Stmt::Run() {
  for (;;) {
    TRY_ASSIGN(bool row, Step());
    if (!row) return base::Ok();
  }
}

void Stmt::Reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  bindRc_ = SQLITE_OK;
}

base::Error Stmt::columnError(int col, const char* what) const {
  const char* name = sqlite3_column_name(s_, col);
  return base::Error(base::Sprintf("column %s: %s", name != nullptr ? name : "?", what));
}

base::Result<std::string> Stmt::Text(int col) const {
  TRY_ASSIGN(std::string_view v, TextView(col));
  return std::string(v);
}

base::Result<std::string_view> Stmt::TextView(int col) const {
  if (sqlite3_column_type(s_, col) == SQLITE_NULL) return columnError(col, "NULL where a text is required");
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  int n = sqlite3_column_bytes(s_, col);
  if (p == nullptr) return base::Error(sqlite3_errmsg(sqlite3_db_handle(s_)));  // out of memory
  return std::string_view(p, static_cast<size_t>(n));
}

std::optional<std::string_view> Stmt::NullableTextView(int col) const {
  if (sqlite3_column_type(s_, col) == SQLITE_NULL) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  if (p == nullptr) return std::string_view();
  return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}

std::optional<std::string> Stmt::NullableText(int col) const {
  if (sqlite3_column_type(s_, col) == SQLITE_NULL) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  if (p == nullptr) return std::string();
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}

base::Result<int64_t> Stmt::Int(int col) const {
  switch (sqlite3_column_type(s_, col)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(s_, col));
    case SQLITE_NULL:
      return columnError(col, "NULL where an integer is required");
    default: {
      // A text such as "42" stored in an integer column still reads; anything else
      // (a fraction, letters) is refused rather than silently truncated.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
      int n = sqlite3_column_bytes(s_, col);
      int64_t v = 0;
      if (p != nullptr && n > 0) {
        auto [end, ec] = std::from_chars(p, p + n, v);
        if (ec == std::errc() && end == p + n) return v;
      }
      return columnError(col, "not an integer");
    }
  }
}

base::Result<std::optional<int64_t>> Stmt::NullableInt(int col) const {
  if (sqlite3_column_type(s_, col) == SQLITE_NULL) return std::optional<int64_t>();
  TRY_ASSIGN(int64_t v, Int(col));
  return std::optional<int64_t>(v);
}

}  // namespace db
