/*
 * Keeps one row per file of a domain in a SQLite table, recording its upload state, times, size
 * and last error, and answers lookups, range scans and reports from it. A Handle owns the
 * connection pool and a Manager owns the Handle. NewManager migrates the database before handing
 * the Manager out, while OpenReadOnly only checks it. Status changes go straight to the pool, or
 * to a GroupWriter between StartGroupCommits and FinishGroupCommits; reads, inserts and time
 * updates use the pool directly. The pool has a single connection, so a method holds its lease for
 * as long as its statement or transaction is in use.
 */
#include "db/database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "base/redact.h"
#include "base/strings.h"
#include "base/sys.h"
#include "db/group_writer.h"
#include "db/pool.h"
#include "db/statements.h"

namespace db {

namespace {

using sql::kAddFile;
using sql::kMarkUploaded;
using sql::kUpdateFileStatus;
using sql::kUpdateFileTimes;

// The last column is FileRecord::MaybeStored: a mark is believed only while the attempt count
// it was made at is still the row's (see statements.h).
constexpr const char kGetFileStatus[] =
    "SELECT relative_path, status, last_modified, size, upload_attempt_count, last_attempt_time, "
    "uploaded_at, last_error, last_modified_ns, maybe_stored IS upload_attempt_count "
    "FROM files_v2 WHERE domain = ? AND absolute_path = ?";
// For a file that an older build left, only looked at: the columns it lacks read as unknown.
constexpr const char kGetFileStatusWithoutStored[] =
    "SELECT relative_path, status, last_modified, size, upload_attempt_count, last_attempt_time, "
    "uploaded_at, last_error, last_modified_ns, 0 FROM files_v2 WHERE domain = ? AND absolute_path = ?";
// Literals fill the places of the absent columns, so the three lookup texts yield ten columns in
// the same order and readEntry can read them by position. A column added to one must be added to
// the others.
constexpr const char kGetFileStatusWithoutNs[] =
    "SELECT relative_path, status, last_modified, size, upload_attempt_count, last_attempt_time, "
    "uploaded_at, last_error, NULL, 0 FROM files_v2 WHERE domain = ? AND absolute_path = ?";

// For the rows of one domain within a range of paths, in the order of the primary key (the
// path's bytes): the path and what deciding about a file needs of its row.
constexpr const char kFilesInRange[] =
    "SELECT absolute_path, status, last_modified, size, last_error, last_modified_ns, "
    "maybe_stored IS upload_attempt_count "
    "FROM files_v2 WHERE domain = ? AND absolute_path >= ? AND absolute_path <= ? ORDER BY absolute_path";
// Seven columns in the same order as in kFilesInRange: ForEachFileInRange reads them by position
// whichever text it picked.
constexpr const char kFilesInRangeWithoutStored[] =
    "SELECT absolute_path, status, last_modified, size, last_error, last_modified_ns, 0 "
    "FROM files_v2 WHERE domain = ? AND absolute_path >= ? AND absolute_path <= ? ORDER BY absolute_path";
constexpr const char kFilesInRangeWithoutNs[] =
    "SELECT absolute_path, status, last_modified, size, last_error, NULL, 0 "
    "FROM files_v2 WHERE domain = ? AND absolute_path >= ? AND absolute_path <= ? ORDER BY absolute_path";

// One connection, taken in turn. SQLite lets one writer in at a time anyway; with several
// connections in one process the others sleep in SQLite's busy handler (in steps of up to
// 100 ms) and every write makes the other connections re-read the pages it changed. Measured on
// a sync of 10,000 small files at 10 uploads at once, one shared connection made the whole run
// about a quarter faster than a connection per thread; lookups from 10 threads still take
// about 12 us. The busy timeout still covers other processes that hold the file.
constexpr size_t kMaxConnections = 1;

// Whole seconds, read once per operation.
int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// Runs one cached write statement on a pooled connection; `bind` fills its parameters.
template <class BindFn>
base::Result<void> runWrite(Pool& pool, const char* sql, BindFn bind) {
  // The lease is declared before the reset guard, so on return the guard is destroyed first, while
  // this thread still holds the connection that the cached statement belongs to.
  TRY_ASSIGN(Pool::Lease conn, pool.Acquire());
  TRY_ASSIGN(Stmt * stmt, conn->Cached(sql));
  StmtReset reset(*stmt);
  bind(*stmt);
  return stmt->Run();
}

}  // namespace

// Tells of a change that whole seconds cannot show. With LastModified 100 and LastModifiedNs
// 100000000500, an mtimeNs of 100000000900 gives true. Recorded nanoseconds that belong to another
// second than LastModified are ignored, as are missing ones. The second of mtimeNs is not compared
// here, so a caller that cares about it compares it separately.
bool ChangedWithinSecond(const FileRecord& rec, int64_t mtimeNs) {
  if (!rec.LastModifiedNs) return false;
  // Floor division: times before the epoch are negative.
  int64_t ns = *rec.LastModifiedNs;
  // Division truncates toward zero, hence the correction: -1500000000 gives -1 with a negative
  // remainder, so -2, while -2000000000 divides evenly and stays -2.
  int64_t sec = ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0);
  return sec == rec.LastModified && ns != mtimeNs;
}

// One shared object, built on the first call. wrapLookup recognises it with SameAs and lets it
// through without a prefix, which keeps a missing row distinct from a failed read.
const base::Error& ErrFileNotFound() {
  static const base::Error err("file not found in cache");
  return err;
}

Handle::Handle(std::unique_ptr<Pool> pool, std::string path) : pool_(std::move(pool)), path_(std::move(path)) {}
Handle::~Handle() = default;

base::Result<void> Handle::Close() { return pool_->Close(); }

base::Result<std::unique_ptr<Handle>> OpenHandle(const std::string& path) {
  if (path.empty()) return base::Error("empty database path");
  // SQLite gives some names a meaning of their own (":memory:", "file:" URIs), which would
  // give each pooled connection a private database. "./" keeps a relative name a plain file.
  std::string file = path.front() == '/' ? path : "./" + path;
  // The pool opens the prefixed name, while the handle keeps the caller's spelling for Path(),
  // which serves the messages and the stat calls. Both name the same file.
  return std::unique_ptr<Handle>(new Handle(std::make_unique<Pool>(std::move(file), kMaxConnections), path));
}

// Has three outcomes: an error, a null pointer when checkCurrent answers false, or a usable
// manager. A caller must therefore test the pointer as well as the result. Nothing is migrated
// here, and the file's identity is not noted as NewManager does.
base::Result<std::unique_ptr<Manager>> OpenReadOnly(const std::string& path) {
  if (path.empty()) return base::Error("empty database path");
  std::unique_ptr<Handle> h(new Handle(std::make_unique<Pool>(path, kMaxConnections, true), path));
  std::unique_ptr<Manager> m(new Manager(std::move(h)));
  base::Result<bool> current = m->checkCurrent();
  if (!current || !*current) (void)m->Close();
  if (!current) return current.error().Wrap("failed to open cache at " + path);
  if (!*current) return std::unique_ptr<Manager>();
  return m;
}

// Falls back to a private copy only on ErrNeedsUpdate; a manager, a null pointer or another error
// from OpenReadOnly is passed on as it is. The copy lives in memory and NewManager migrates that
// copy, so the file on disk keeps its old layout.
base::Result<std::unique_ptr<Manager>> OpenForReading(const std::string& path) {
  base::Result<std::unique_ptr<Manager>> m = OpenReadOnly(path);
  if (m || !m.error().Is(ErrNeedsUpdate())) return m;
  // One connection keeps the copy alive: the pool holds it until it is closed.
  auto pool = std::make_unique<Pool>(":memory:", 1);
  {
    // The enclosing block matters: both the source and the lease must be gone before NewManager
    // runs, because the migration needs the only connection of this pool.
    TRY_ASSIGN(Db src, Db::OpenReadOnly(path));
    TRY_ASSIGN(Pool::Lease conn, pool->Acquire());
    sqlite3_backup* copy = sqlite3_backup_init(conn->db.raw(), "main", src.raw(), "main");
    // SQLite reports a failed start of a backup on the destination connection, which is why the
    // message is taken from there and not from the source.
    if (copy == nullptr) {
      return base::Error("failed to read cache at " + path + ": " + sqlite3_errmsg(conn->db.raw()));
    }
    // A page count of -1 copies the whole database in one step. SQLITE_DONE alone means a complete
    // copy; a busy or locked source gives another code. The code is kept before the finish call,
    // which has to run in either case to release the backup.
    int rc = sqlite3_backup_step(copy, -1);
    sqlite3_backup_finish(copy);
    if (rc != SQLITE_DONE) return base::Error(std::string("failed to read cache at ") + path + ": " + sqlite3_errstr(rc));
  }
  // The handle carries the path of the real file although its pool is in memory, so messages and
  // the identity noted by NewManager refer to the file on disk.
  return NewManager(std::unique_ptr<Handle>(new Handle(std::move(pool), path)));
}

base::Result<std::unique_ptr<Manager>> NewManager(std::unique_ptr<Handle> h) {
  std::unique_ptr<Manager> m(new Manager(std::move(h)));
  if (base::Result<void> r = m->migrate(); !r) {
    (void)m->Close();
    return r.error().Wrap("failed to initialize cache");
  }
  // The file exists now: what it is, to notice later when the path names another one.
  struct stat st {};
  // Device and inode together identify the file whatever its name. If stat fails, the identity is
  // not recorded and the manager is still returned.
  if (::stat(m->Path().c_str(), &st) == 0) {
    m->identityKnown_ = true;
    m->dev_ = static_cast<uint64_t>(st.st_dev);
    m->ino_ = static_cast<uint64_t>(st.st_ino);
  }
  return m;
}

const std::string& Manager::Path() const { return handle_->path_; }

// Compares what the path names now with what NewManager noted. A removed or replaced file gives an
// error with a CacheMoved payload, so a caller can tell it from a stat that failed for another
// reason, such as a folder without search permission. With no identity noted there is nothing to
// compare and the answer is Ok.
base::Result<void> Manager::CheckSameFile() const {
  if (!identityKnown_) return base::Ok();
  struct stat st {};
  if (::stat(Path().c_str(), &st) != 0) {
    // Copied at once, since building the message strings below may change errno.
    int e = errno;
    if (e == ENOENT) return base::Error::WithPayload("the cache file " + Path() + " was removed while in use", CacheMoved{});
    return base::ErrnoError("stat " + Path(), e).Wrap("cannot check the cache file");
  }
  if (static_cast<uint64_t>(st.st_dev) != dev_ || static_cast<uint64_t>(st.st_ino) != ino_) {
    return base::Error::WithPayload("the cache file " + Path() + " was replaced by another file while in use",
                                    CacheMoved{});
  }
  return base::Ok();
}

Manager::Manager(std::unique_ptr<Handle> h) : handle_(std::move(h)) {}

// The writer works on the handle's pool, so it has to finish before the pool is closed. After an
// explicit Close() this closes the handle a second time, so Pool::Close has to accept repeated
// calls.
Manager::~Manager() {
  FinishGroupCommits();
  if (handle_) (void)handle_->Close();
}

Pool& Manager::pool() const { return *handle_->pool_; }

base::Result<void> Manager::Close() {
  FinishGroupCommits();
  return handle_->Close();
}

// Records the files in one transaction: if the third of five fails, the first two are undone as
// well. An empty list returns before a connection is taken. The rows do not pass through the group
// writer, even while one is running.
base::Result<void> Manager::AddFiles(const std::string& domain, const std::vector<NewFile>& files,
                                     const std::string& status) {
  auto run = [&]() -> base::Result<void> {
    TRY_ASSIGN(Pool::Lease conn, pool().Acquire());
    // IMMEDIATE takes the write lock up front, so a wait for another process happens here and not
    // halfway through the rows, when a read lock would have to be upgraded.
    TRY(conn->db.Exec("BEGIN IMMEDIATE"));
    auto body = [&]() -> base::Result<void> {
      TRY_ASSIGN(Stmt * s, conn->Cached(kAddFile));
      for (const NewFile& f : files) {
        // Scoped to one iteration, so the statement is reset before the next row is bound and
        // before COMMIT runs.
        StmtReset reset(*s);
        s->Bind(1, domain);
        s->Bind(2, f.AbsolutePath);
        s->Bind(3, f.RelativePath);
        s->Bind(4, status);
        s->Bind(5, f.ModTime);
        s->Bind(6, f.Size);
        s->BindNullable(7, f.ModTimeNs);
        TRY(s->Run());
      }
      return conn->db.Exec("COMMIT");
    };
    base::Result<void> r = body();
    // Also reached when COMMIT itself fails. SQLite ends the transaction on its own after some
    // errors, such as a full disk; it is then back in autocommit mode and a ROLLBACK would only
    // fail.
    if (!r && !conn->db.InAutocommit()) (void)conn->db.Exec("ROLLBACK");
    return r;
  };
  if (files.empty()) return base::Ok();
  base::Result<void> r = run();
  if (!r) return r.error().Wrap("failed to record " + std::to_string(files.size()) + " files");
  return base::Ok();
}

// Start, Flush and Finish read writer_ without synchronisation, so they belong on one thread or
// need outside ordering. The checkFile callback captures this manager and replaces one set by the
// caller; it stays valid because the destructor finishes the writer first.
base::Result<void> Manager::StartGroupCommits(GroupCommitOptions opts) {
  if (writer_) return base::Error("group commits are running already");
  if (identityKnown_) opts.checkFile = [this] { return CheckSameFile(); };
  writer_ = std::make_unique<GroupWriter>(pool(), std::move(opts));
  // The release store pairs with the acquire loads in the marking methods: a thread that sees the
  // pointer also sees a fully built writer.
  groups_.store(writer_.get(), std::memory_order_release);
  return base::Ok();
}

void Manager::FlushGroupCommits() {
  if (writer_) writer_->Flush();
}

// The pointer is withdrawn first, so later marks write directly, then the writer finishes, and
// only then is it destroyed. A thread that loaded the pointer earlier could still be using it, so
// marking threads must be done before this call. Calling it again does nothing.
void Manager::FinishGroupCommits() {
  if (!writer_) return;
  groups_.store(nullptr, std::memory_order_release);
  writer_->Finish();
  writer_.reset();
}

base::Result<void> Manager::AddFile(const std::string& domain, const std::string& abs, const std::string& rel,
                                    int64_t mtime, int64_t size, const std::string& status,
                                    std::optional<int64_t> mtimeNs) {
  base::Result<void> r = runWrite(pool(), kAddFile, [&](Stmt& s) {
    s.Bind(1, domain);
    s.Bind(2, abs);
    s.Bind(3, rel);
    s.Bind(4, status);
    s.Bind(5, mtime);
    s.Bind(6, size);
    s.BindNullable(7, mtimeNs);
  });
  if (!r) return r.error().Wrap("failed to record " + rel);
  return base::Ok();
}

base::Result<void> Manager::UpdateFileStatus(const std::string& domain, const std::string& abs,
                                             const std::string& status, int64_t mtime, int64_t size,
                                             const std::string& errText, std::optional<int64_t> mtimeNs,
                                             bool maybeStored) {
  // Resuming takes UPLOADING for "may be on the service": it must be on disk before the body
  // is sent.
  return updateStatus(domain, abs, status, mtime, size, errText, mtimeNs, maybeStored, status == kUploading);
}

// Clears the error text and sets the maybe-stored flag. `durable` matters only while group commits
// run: it makes the call wait for the queued change. Without a writer the statement has run by the
// time this returns, whatever its value.
base::Result<void> Manager::MarkUploading(const std::string& domain, const std::string& abs, int64_t mtime,
                                          int64_t size, std::optional<int64_t> mtimeNs, bool durable) {
  return updateStatus(domain, abs, kUploading, mtime, size, "", mtimeNs, true, durable);
}

base::Result<void> Manager::updateStatus(const std::string& domain, const std::string& abs, const std::string& status,
                                         int64_t mtime, int64_t size, const std::string& errText,
                                         std::optional<int64_t> mtimeNs, bool maybeStored, bool wait) {
  // Taken before queueing, so the row carries the time of the attempt and not that of the later
  // group commit.
  int64_t t = now();
  // The error may quote what a server answered or a library said: no secret is stored.
  const std::string shownError = base::Redact(errText);
  if (GroupWriter* w = groups_.load(std::memory_order_acquire)) {
    RowChange c{RowChange::Op::Status, domain, abs, "", status, shownError, mtime, size, t, mtimeNs, maybeStored};
    if (wait) return w->EnqueueAndWait(std::move(c));
    // Ok here means only that the change was handed over: a failure to write it later cannot show
    // in this result.
    w->Enqueue(std::move(c));
    return base::Ok();
  }
  base::Result<void> r = runWrite(pool(), kUpdateFileStatus, [&](Stmt& s) {
    s.Bind(1, status);
    s.Bind(2, mtime);
    s.Bind(3, size);
    s.Bind(4, t);
    s.Bind(5, shownError);
    s.BindNullable(6, mtimeNs);
    s.Bind(7, domain);
    s.Bind(8, abs);
    s.Bind(9, int64_t{maybeStored});
  });
  if (!r) return r.error().Wrap("failed to update status for " + abs);
  return base::Ok();
}

// When queued, this never waits, so Ok does not yet mean that the row is written. The direct path
// binds one reading of the clock to two parameters, so both hold the same second.
base::Result<void> Manager::MarkUploaded(const std::string& domain, const std::string& abs, const std::string& rel,
                                         int64_t mtime, int64_t size, std::optional<int64_t> mtimeNs,
                                         bool maybeStored) {
  int64_t t = now();
  if (GroupWriter* w = groups_.load(std::memory_order_acquire)) {
    w->Enqueue(
        RowChange{RowChange::Op::Uploaded, domain, abs, rel, kUploaded, "", mtime, size, t, mtimeNs, maybeStored});
    return base::Ok();
  }
  base::Result<void> r = runWrite(pool(), kMarkUploaded, [&](Stmt& s) {
    s.Bind(1, rel);
    s.Bind(2, mtime);
    s.Bind(3, size);
    s.Bind(4, t);
    s.Bind(5, t);
    s.BindNullable(6, mtimeNs);
    s.Bind(7, domain);
    s.Bind(8, abs);
    s.Bind(9, int64_t{maybeStored});
  });
  if (!r) return r.error().Wrap("failed to record upload of " + rel);
  return base::Ok();
}

namespace {

// Copies each path into an owned string, because the queue may outlive the buffers that the
// caller's views point to.
std::vector<RowChange> markChanges(RowChange::Op op, const std::string& domain,
                                   const std::vector<std::string_view>& paths) {
  std::vector<RowChange> out;
  out.reserve(paths.size());
  for (std::string_view abs : paths) {
    RowChange c;
    c.op = op;
    c.domain = domain;
    c.abs = std::string(abs);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// The marks are made together, and the call waits for them in either mode. On the direct path one
// failing row rolls back the whole list.
base::Result<void> Manager::MarkMaybeStored(const std::string& domain, const std::vector<std::string_view>& paths) {
  if (paths.empty()) return base::Ok();
  if (GroupWriter* w = groups_.load(std::memory_order_acquire)) {
    return w->EnqueueAllAndWait(markChanges(RowChange::Op::Mark, domain, paths));
  }
  TRY_ASSIGN(Pool::Lease conn, pool().Acquire());
  TRY(conn->db.Exec("BEGIN IMMEDIATE"));
  auto body = [&]() -> base::Result<void> {
    TRY_ASSIGN(Stmt * s, conn->Cached(sql::kMarkMaybeStored));
    for (std::string_view abs : paths) {
      StmtReset reset(*s);
      s->Bind(1, domain);
      s->Bind(2, abs);
      if (auto r = s->Run(); !r) return r.error().Wrap("failed to mark " + std::string(abs));
    }
    return conn->db.Exec("COMMIT");
  };
  base::Result<void> r = body();
  if (!r && !conn->db.InAutocommit()) (void)conn->db.Exec("ROLLBACK");
  return r;
}

// Unlike marking, this does not wait for the writer, and the direct path runs each row by itself:
// if the second of three fails, the first stays unmarked and the third is not tried.
base::Result<void> Manager::UnmarkMaybeStored(const std::string& domain, const std::vector<std::string_view>& paths) {
  if (paths.empty()) return base::Ok();
  if (GroupWriter* w = groups_.load(std::memory_order_acquire)) {
    for (RowChange& c : markChanges(RowChange::Op::Unmark, domain, paths)) w->Enqueue(std::move(c));
    return base::Ok();
  }
  for (std::string_view abs : paths) {
    base::Result<void> r = runWrite(pool(), sql::kUnmarkMaybeStored, [&](Stmt& s) {
      s.Bind(1, domain);
      s.Bind(2, abs);
    });
    if (!r) return r.error().Wrap("failed to mark " + std::string(abs));
  }
  return base::Ok();
}

base::Result<void> Manager::UpdateFileTimes(const std::string& domain, const std::string& abs, int64_t mtime,
                                            int64_t size, std::optional<int64_t> mtimeNs) {
  base::Result<void> r = runWrite(pool(), kUpdateFileTimes, [&](Stmt& s) {
    s.Bind(1, mtime);
    s.Bind(2, size);
    s.BindNullable(3, mtimeNs);
    s.Bind(4, domain);
    s.Bind(5, abs);
  });
  if (!r) return r.error().Wrap("failed to update times for " + abs);
  return base::Ok();
}

namespace {

// The ten columns of kGetFileStatus into `rec`, whose strings keep their buffers.
base::Result<void> readEntry(const Stmt& s, FileRecord& rec) {
  // Text is copied as soon as it is read, since SQLite keeps a column's bytes only until the
  // statement steps or is reset.
  TRY_ASSIGN(std::string_view rel, s.TextView(0));
  rec.RelativePath.assign(rel);
  TRY_ASSIGN(std::string_view status, s.TextView(1));
  rec.Status.assign(status);
  TRY_ASSIGN(rec.LastModified, s.Int(2));
  TRY_ASSIGN(rec.Size, s.Int(3));
  TRY_ASSIGN(rec.AttemptCount, s.Int(4));
  TRY_ASSIGN(rec.LastAttempt, s.NullableInt(5));
  TRY_ASSIGN(rec.UploadedAt, s.NullableInt(6));
  rec.LastError.assign(s.NullableTextView(7).value_or(std::string_view()));
  TRY_ASSIGN(rec.LastModifiedNs, s.NullableInt(8));
  // The query's IS comparison yields 1 or 0, even with NULL: a mark made at attempt 3 gives 1
  // while the count is 3, and 0 once it is 4. No mark against a count of 3 gives 0 too.
  TRY_ASSIGN(std::optional<int64_t> stored, s.NullableInt(9));
  rec.MaybeStored = stored.value_or(0) != 0;
  return base::Ok();
}

// Which of the added columns the file has: 0 none, 1 the nanoseconds only, 2 both.
base::Result<FileRecord> lookupOn(Conn& conn, const std::string& domain, std::string_view abs, int columns) {
  const char* sql = columns == 2 ? kGetFileStatus : columns == 1 ? kGetFileStatusWithoutStored : kGetFileStatusWithoutNs;
  TRY_ASSIGN(Stmt * stmt, conn.Cached(sql));
  StmtReset reset(*stmt);
  stmt->Bind(1, domain);
  stmt->Bind(2, abs);
  TRY_ASSIGN(bool row, stmt->Step());
  if (!row) return ErrFileNotFound();
  FileRecord rec;
  rec.Domain = domain;
  rec.AbsolutePath = std::string(abs);
  TRY(readEntry(*stmt, rec));
  return rec;
}

base::Result<FileRecord> lookup(Pool& pool, const std::string& domain, const std::string& abs, int columns) {
  TRY_ASSIGN(Pool::Lease conn, pool.Acquire());
  return lookupOn(*conn, domain, abs, columns);
}

base::Result<FileRecord> wrapLookup(base::Result<FileRecord> r, std::string_view abs) {
  if (!r && !r.error().SameAs(ErrFileNotFound())) {
    return r.error().Wrap("failed to read cache entry for " + std::string(abs));
  }
  return r;
}

}  // namespace

base::Result<FileRecord> Manager::GetFileStatus(const std::string& domain, const std::string& abs) {
  return wrapLookup(lookup(pool(), domain, abs, addedColumns()), abs);
}

// Result i belongs to path i, and the vector is as long as `paths` even on failure. A missing or
// unreadable row fills only its own slot, while a failed connection or BEGIN puts the same error
// in each slot, worded with that slot's path.
std::vector<base::Result<FileRecord>> Manager::GetFileStatuses(const std::string& domain,
                                                               const std::vector<std::string_view>& paths) {
  std::vector<base::Result<FileRecord>> out;
  out.reserve(paths.size());
  auto failAll = [&](const base::Error& e) {
    while (out.size() < paths.size()) out.push_back(wrapLookup(e, paths[out.size()]));
    return out;
  };
  base::Result<Pool::Lease> conn = pool().Acquire();
  if (!conn) return failAll(conn.error());
  // One read transaction: the file's lock and size are checked once, not once per row.
  if (auto r = (*conn)->db.Exec("BEGIN"); !r) return failAll(r.error());
  // Called with the pool's only connection already leased, so addedColumns must not wait for a
  // lease of its own.
  const int columns = addedColumns();
  for (std::string_view abs : paths) out.push_back(wrapLookup(lookupOn(**conn, domain, abs, columns), abs));
  if (!(*conn)->db.InAutocommit()) (void)(*conn)->db.Exec("COMMIT");
  return out;
}

// Both bounds are inclusive. Fields that the range queries do not select, such as RelativePath and
// AttemptCount, keep their defaults. The record is overwritten by the next row, so `each` must
// copy what it keeps. The lease is held while `each` runs, so a callback must not call a method of
// this manager that needs a connection.
base::Result<void> Manager::ForEachFileInRange(const std::string& domain, std::string_view from,
                                               std::string_view to,
                                               const std::function<bool(const FileRecord&)>& each) {
  auto run = [&]() -> base::Result<void> {
    TRY_ASSIGN(Pool::Lease conn, pool().Acquire());
    const int columns = addedColumns();
    const char* sql =
        columns == 2 ? kFilesInRange : columns == 1 ? kFilesInRangeWithoutStored : kFilesInRangeWithoutNs;
    TRY_ASSIGN(Stmt * stmt, conn->Cached(sql));
    StmtReset reset(*stmt);
    stmt->Bind(1, domain);
    stmt->Bind(2, from);
    stmt->Bind(3, to);
    FileRecord rec;  // reused: its strings keep their buffers from row to row
    rec.Domain = domain;
    for (;;) {
      TRY_ASSIGN(bool row, stmt->Step());
      if (!row) return base::Ok();
      TRY_ASSIGN(std::string_view abs, stmt->TextView(0));
      rec.AbsolutePath.assign(abs);
      TRY_ASSIGN(std::string_view status, stmt->TextView(1));
      rec.Status.assign(status);
      TRY_ASSIGN(rec.LastModified, stmt->Int(2));
      TRY_ASSIGN(rec.Size, stmt->Int(3));
      rec.LastError.assign(stmt->NullableTextView(4).value_or(std::string_view()));
      TRY_ASSIGN(rec.LastModifiedNs, stmt->NullableInt(5));
      TRY_ASSIGN(std::optional<int64_t> stored, stmt->NullableInt(6));
      rec.MaybeStored = stored.value_or(0) != 0;
      // A false answer is an ordinary early stop, reported as success.
      if (!each(rec)) return base::Ok();
    }
  };
  base::Result<void> r = run();
  if (!r) return r.error().Wrap("failed to read cache entries");
  return base::Ok();
}

base::Result<std::vector<Summary>> Manager::SummaryByDomain(const std::string& domain) {
  // SUM fails the whole query with "integer overflow" once one group passes 2^63 bytes;
  // TOTAL adds in floating point (exact up to 2^53 bytes) and the cast clamps to the
  // integer range, so one absurd group cannot hide the others.
  std::string sql = "SELECT domain, status, COUNT(*), CAST(TOTAL(size) AS INTEGER) FROM files_v2";
  // An empty domain means all domains. The same test guards the Bind below; the two must agree, or
  // the parameter is left unbound or does not exist.
  if (!domain.empty()) sql += " WHERE domain = ?";
  sql += " GROUP BY domain, status ORDER BY domain, status";

  TRY_ASSIGN(Pool::Lease conn, pool().Acquire());
  // Reporting runs once per command: compiled fresh rather than cached on the connection.
  TRY_ASSIGN(Stmt stmt, conn->db.Prepare(sql));
  if (!domain.empty()) stmt.Bind(1, domain);
  std::vector<Summary> out;
  for (;;) {
    TRY_ASSIGN(bool row, stmt.Step());
    if (!row) break;
    Summary s;
    TRY_ASSIGN(s.Domain, stmt.Text(0));
    TRY_ASSIGN(s.Status, stmt.Text(1));
    TRY_ASSIGN(s.Count, stmt.Int(2));
    TRY_ASSIGN(s.TotalBytes, stmt.Int(3));
    out.push_back(std::move(s));
  }
  return out;
}

// Copies each record, since ForEachByStatus reuses its own. Without a positive limit the whole
// matching set is held in memory.
base::Result<std::vector<FileRecord>> Manager::ListByStatus(const std::string& domain, const std::string& status,
                                                            int64_t limit) {
  std::vector<FileRecord> out;
  TRY(ForEachByStatus(domain, status, limit, [&](const FileRecord& rec) -> base::Result<void> {
    out.push_back(rec);
    return base::Ok();
  }));
  return out;
}

// An empty domain or status drops that filter, and a limit of zero or less means no limit. An
// error from `each` ends the scan and is returned unchanged. LastModifiedNs and MaybeStored are
// not selected and keep their defaults. The lease stays out during `each`, with the same
// consequence as in ForEachFileInRange.
base::Result<void> Manager::ForEachByStatus(const std::string& domain, const std::string& status, int64_t limit,
                                            const std::function<base::Result<void>(const FileRecord&)>& each) {
  std::string sql =
      "SELECT domain, absolute_path, relative_path, status, last_modified, size, upload_attempt_count, "
      "last_attempt_time, uploaded_at, last_error FROM files_v2 WHERE 1=1";
  int n = 0;
  if (!domain.empty()) sql += " AND domain = ?";
  if (!status.empty()) sql += " AND status = ?";
  // Newest first, the upload time taking precedence: a row uploaded at 500 and last tried at 900
  // sorts by 500. Rows with neither time count as 0, and equal times fall back to the relative
  // path.
  sql += " ORDER BY COALESCE(uploaded_at, last_attempt_time, 0) DESC, relative_path";
  if (limit > 0) sql += base::Sprintf(" LIMIT %lld", static_cast<long long>(limit));

  TRY_ASSIGN(Pool::Lease conn, pool().Acquire());
  TRY_ASSIGN(Stmt stmt, conn->db.Prepare(sql));
  // Parameters are numbered as they are used: with only a status given it becomes parameter 1,
  // with both it is 2. The order here must follow that of the clauses above.
  if (!domain.empty()) stmt.Bind(++n, domain);
  if (!status.empty()) stmt.Bind(++n, status);
  FileRecord rec;  // reused: its strings keep their buffers from row to row
  for (;;) {
    TRY_ASSIGN(bool row, stmt.Step());
    if (!row) break;
    TRY_ASSIGN(rec.Domain, stmt.Text(0));
    TRY_ASSIGN(rec.AbsolutePath, stmt.Text(1));
    TRY_ASSIGN(rec.RelativePath, stmt.Text(2));
    TRY_ASSIGN(rec.Status, stmt.Text(3));
    TRY_ASSIGN(rec.LastModified, stmt.Int(4));
    TRY_ASSIGN(rec.Size, stmt.Int(5));
    TRY_ASSIGN(rec.AttemptCount, stmt.Int(6));
    TRY_ASSIGN(rec.LastAttempt, stmt.NullableInt(7));
    TRY_ASSIGN(rec.UploadedAt, stmt.NullableInt(8));
    rec.LastError = stmt.NullableText(9).value_or("");
    TRY(each(rec));
  }
  return base::Ok();
}

}  // namespace db
