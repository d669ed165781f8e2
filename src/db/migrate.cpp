// Schema versions of the cache file and the import of the older single-table layout.

#include "base/strings.h"
#include "db/database.h"
#include "db/pool.h"

namespace db {

namespace {

constexpr int kSchemaVersion = 2;

// Both statements go to SQLite in one exec: a half-created schema cannot be left behind by
// a failure between them that the next opening would not repair anyway ("IF NOT EXISTS").
constexpr const char kCreateSchema[] =
    "CREATE TABLE IF NOT EXISTS files_v2 (\n"
    "  domain TEXT NOT NULL,\n"
    "  absolute_path TEXT NOT NULL,\n"
    "  relative_path TEXT NOT NULL,\n"
    "  status TEXT NOT NULL,\n"
    "  last_modified INTEGER NOT NULL,\n"
    "  size INTEGER NOT NULL,\n"
    "  upload_attempt_count INTEGER NOT NULL DEFAULT 0,\n"
    "  last_attempt_time INTEGER,\n"
    "  uploaded_at INTEGER,\n"
    "  last_error TEXT,\n"
    "  PRIMARY KEY (domain, absolute_path)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_files_v2_domain_status ON files_v2 (domain, status)";

constexpr const char kSelectLegacy[] =
    "SELECT absolute_path, relative_path, status, last_modified, size,\n"
    "upload_attempt_count, last_attempt_time, last_error FROM files";

constexpr const char kInsertImported[] =
    "INSERT OR REPLACE INTO files_v2 (domain, absolute_path, relative_path, status, last_modified, size, "
    "upload_attempt_count, last_attempt_time, uploaded_at, last_error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

base::Result<int64_t> readVersion(Db& db) {
  TRY_ASSIGN(Stmt stmt, db.Prepare("PRAGMA user_version"));
  TRY_ASSIGN(bool row, stmt.Step());
  if (!row) return base::Error("PRAGMA user_version returned no row");
  return stmt.Int(0);
}

// Rolls an open transaction back unless it was committed.
class TxGuard {
 public:
  explicit TxGuard(Db& db) : db_(db) {}
  ~TxGuard() {
    if (!committed_) (void)db_.Exec("ROLLBACK");
  }
  base::Result<void> Commit() {
    TRY(db_.Exec("COMMIT"));
    committed_ = true;
    return base::Ok();
  }
  TxGuard(const TxGuard&) = delete;
  TxGuard& operator=(const TxGuard&) = delete;

 private:
  Db& db_;
  bool committed_ = false;
};

// Columns added to files_v2 without a new schema version: a build that predates them names
// every column it reads and writes, so it goes on using the file and simply leaves these alone
// (nullable, no default). Added wherever files_v2 lacks them, also in a file that such a build
// created. last_modified_ns: the modification time to the nanosecond. maybe_stored: see
// statements.h.
constexpr const char* kAddedColumns[] = {"last_modified_ns", "maybe_stored"};

base::Result<int64_t> countColumns(Db& db, const char* name) {
  std::string sql = "SELECT COUNT(*) FROM pragma_table_info('files_v2')";
  if (name != nullptr) sql += base::Sprintf(" WHERE name='%s'", name);
  TRY_ASSIGN(Stmt stmt, db.Prepare(sql));
  TRY_ASSIGN(bool row, stmt.Step());
  if (!row) return int64_t{0};
  return stmt.Int(0);
}

base::Result<void> addColumns(Db& db) {
  TRY_ASSIGN(int64_t all, countColumns(db, nullptr));
  if (all == 0) return base::Ok();  // no table: a file of a later version, used as it is
  for (const char* name : kAddedColumns) {
    TRY_ASSIGN(int64_t has, countColumns(db, name));
    if (has > 0) continue;
    base::Result<void> r = db.Exec(base::Sprintf("ALTER TABLE files_v2 ADD COLUMN %s INTEGER", name).c_str());
    if (!r) {
      // Another process opening the same file may have added it first.
      TRY_ASSIGN(has, countColumns(db, name));
      if (has == 0) return r.error().Wrap(std::string("adding the column ") + name);
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<void> Manager::migrate() {
  base::Result<Pool::Lease> conn = pool().Acquire();
  if (!conn) return conn.error().Wrap("reading schema version");
  Db& db = (*conn)->db;
  base::Result<int64_t> version = readVersion(db);
  if (!version) return version.error().Wrap("reading schema version");
  if (*version >= kSchemaVersion) return addColumns(db);

  // The whole migration is one transaction that holds the write lock from its start: several
  // processes opening an old or new file at once take turns (each waiting out the busy
  // timeout), and whoever comes second finds the version already written and stops. A step
  // that fails leaves the file exactly as it was, so the next opening starts afresh.
  if (base::Result<void> r = db.Exec("BEGIN IMMEDIATE"); !r) return r.error().Wrap("reading schema version");
  TxGuard tx(db);
  version = readVersion(db);
  if (!version) return version.error().Wrap("reading schema version");
  if (*version >= kSchemaVersion) return tx.Commit();

  TRY_ASSIGN(bool legacy, hasLegacyTable(db));

  if (base::Result<void> r = db.Exec(kCreateSchema); !r) return r.error().Wrap("creating schema");
  TRY(addColumns(db));

  if (legacy) {
    if (base::Result<void> r = copyLegacyRows(db); !r) return r.error().Wrap("migrating existing cache");
    if (base::Result<void> r = db.Exec("DROP TABLE files"); !r) return r.error().Wrap("dropping legacy table");
  }

  std::string setVersion = base::Sprintf("PRAGMA user_version = %d", kSchemaVersion);
  if (base::Result<void> r = db.Exec(setVersion.c_str()); !r) return r.error().Wrap("setting schema version");
  if (base::Result<void> r = tx.Commit(); !r) return r.error().Wrap("setting schema version");
  return base::Ok();
}

const base::Error& ErrNeedsUpdate() {
  static const base::Error err("the cache is of an older layout");
  return err;
}

base::Result<bool> Manager::checkCurrent() {
  TRY_ASSIGN(Pool::Lease conn, pool().Acquire());
  TRY_ASSIGN(int64_t version, readVersion(conn->db));
  {
    TRY_ASSIGN(int64_t ns, countColumns(conn->db, "last_modified_ns"));
    TRY_ASSIGN(int64_t stored, countColumns(conn->db, "maybe_stored"));
    nsColumn_ = ns > 0;
    storedColumn_ = nsColumn_ && stored > 0;
  }
  if (version < kSchemaVersion) {
    // A file that holds no table at all (an empty file) has nothing to read, not a layout to update.
    TRY_ASSIGN(Stmt stmt, conn->db.Prepare("SELECT COUNT(*) FROM sqlite_master"));
    TRY_ASSIGN(bool row, stmt.Step());
    if (!row) return base::Error("counting the tables returned no row");
    TRY_ASSIGN(int64_t tables, stmt.Int(0));
    if (tables == 0) return false;
    return base::Error(base::Sprintf("schema version %lld needs an update, which only a sync that writes makes",
                                     static_cast<long long>(version)),
                       ErrNeedsUpdate());
  }
  return true;
}

base::Result<bool> Manager::hasLegacyTable(Db& db) {
  {
    TRY_ASSIGN(Stmt stmt, db.Prepare("SELECT name FROM sqlite_master WHERE type='table' AND name='files'"));
    TRY_ASSIGN(bool found, stmt.Step());
    if (!found) return false;
  }
  // A `files` table that already has a domain column is not of the older layout: it is left alone.
  TRY_ASSIGN(Stmt stmt, db.Prepare("SELECT COUNT(*) FROM pragma_table_info('files') WHERE name='domain'"));
  TRY_ASSIGN(bool row, stmt.Step());
  if (!row) return base::Error("counting the columns of files returned no row");
  TRY_ASSIGN(int64_t domainColumns, stmt.Int(0));
  return domainColumns == 0;
}

// Runs inside the migration's transaction, reading and writing through its connection.
base::Result<void> Manager::copyLegacyRows(Db& db) {
  TRY_ASSIGN(Stmt rows, db.Prepare(kSelectLegacy));
  TRY_ASSIGN(Stmt insert, db.Prepare(kInsertImported));
  for (;;) {
    TRY_ASSIGN(bool row, rows.Step());
    if (!row) break;
    TRY_ASSIGN(std::string key, rows.Text(0));
    TRY_ASSIGN(std::string rel, rows.Text(1));
    TRY_ASSIGN(std::string status, rows.Text(2));
    TRY_ASSIGN(int64_t mtime, rows.Int(3));
    TRY_ASSIGN(int64_t size, rows.Int(4));
    TRY_ASSIGN(int64_t attempts, rows.Int(5));
    TRY_ASSIGN(std::optional<int64_t> lastAttempt, rows.NullableInt(6));
    std::optional<std::string> lastError = rows.NullableText(7);

    LegacySplit split = SplitLegacyKey(key);
    if (!split.ok) continue;  // a key of no known form cannot be placed under a domain
    // The older layout kept no upload time; the last attempt of an uploaded file is when it succeeded.
    std::optional<int64_t> uploadedAt = status == kUploaded ? lastAttempt : std::nullopt;

    StmtReset reset(insert);
    insert.Bind(1, split.domain);
    insert.Bind(2, split.path);
    insert.Bind(3, rel);
    insert.Bind(4, status);
    insert.Bind(5, mtime);
    insert.Bind(6, size);
    insert.Bind(7, attempts);
    insert.BindNullable(8, lastAttempt);
    insert.BindNullable(9, uploadedAt);
    insert.BindNullable(10, lastError);
    TRY(insert.Run());
  }
  return base::Ok();
}

LegacySplit SplitLegacyKey(std::string_view key) {
  if (size_t pos = key.find("-/"); pos != std::string_view::npos) {
    return {std::string(key.substr(0, pos)), std::string(key.substr(pos + 1)), true};
  }
  // The drive pattern "-[A-Za-z]:[\\/]", matched by hand: it is fixed and four bytes long,
  // so the leftmost match is the first position where all four fit.
  auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  for (size_t i = 0; i + 4 <= key.size(); ++i) {
    if (key[i] == '-' && isLetter(key[i + 1]) && key[i + 2] == ':' && (key[i + 3] == '\\' || key[i + 3] == '/')) {
      return {std::string(key.substr(0, i)), std::string(key.substr(i + 1)), true};
    }
  }
  return {"", "", false};
}

}  // namespace db
