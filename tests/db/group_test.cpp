// Group commits of the upload phase: the rows they leave must be the rows that one commit
// per operation leaves, an UPLOADING mark must be on disk before the upload goes on, and a
// group that cannot be committed is retried and then reported change by change.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "db/database.h"
#include "rawdb.h"
#include "support/tempdir.h"

namespace {

using dbtest::RawDb;

// The columns that must agree; times are left out (they are the clock's).
const char* kRowSql =
    "SELECT status || '|' || upload_attempt_count || '|' || last_modified || '|' || size || '|' || "
    "relative_path || '|' || COALESCE(last_error, 'NULL') || '|' || (uploaded_at IS NULL) || '|' || "
    "(last_attempt_time IS NULL) || '|' || COALESCE(last_modified_ns, 'NULL') FROM files_v2 WHERE absolute_path = ";

std::string row(RawDb& raw, const std::string& abs) { return raw.One(kRowSql + ("'" + abs + "'")); }

class GroupCommits : public ::testing::Test {
 protected:
  std::unique_ptr<db::Manager> open(const std::string& name) {
    auto m = dbtest::Open(dir_ / name);
    EXPECT_TRUE(m) << m.error().text();
    return m ? std::move(*m) : nullptr;
  }
  db::GroupCommitOptions options() {
    db::GroupCommitOptions o;
    o.retryPause = std::chrono::milliseconds(1);
    o.onLost = [this](const db::LostChange& c) {
      std::lock_guard lock(mu_);
      lost_.push_back(c.Status + " " + c.AbsolutePath + " " + c.RelativePath + ": " + c.Cause.text());
    };
    o.onRetry = [this](int, const base::Error&) { ++retries_; };
    return o;
  }

  testsupport::TempDir dir_;
  std::mutex mu_;
  std::vector<std::string> lost_;
  std::atomic<int> retries_{0};
};

// One upload's calls, as the uploader makes them, on one row.
using Life = std::function<void(db::Manager&, const std::string& abs)>;

struct LifeCase {
  const char* name;
  Life life;
};

const LifeCase kLives[] = {
    {"first attempt succeeds",
     [](db::Manager& m, const std::string& a) {
       EXPECT_TRUE(m.UpdateFileStatus("d", a, db::kUploading, 7, 70, "", 7000000070));
       EXPECT_TRUE(m.MarkUploaded("d", a, "moved/x", 7, 70, 7000000071));
     }},
    {"fails, then succeeds",
     [](db::Manager& m, const std::string& a) {
       EXPECT_TRUE(m.UpdateFileStatus("d", a, db::kUploading, 7, 70, ""));
       EXPECT_TRUE(m.UpdateFileStatus("d", a, db::kFailed, 7, 70, "status 503 Service Unavailable: busy", 7000000009));
       EXPECT_TRUE(m.UpdateFileStatus("d", a, db::kUploading, 8, 80, ""));
       EXPECT_TRUE(m.MarkUploaded("d", a, "x", 8, 80));
     }},
    {"cannot be opened three times",
     [](db::Manager& m, const std::string& a) {
       for (int i = 0; i < 3; ++i) EXPECT_TRUE(m.UpdateFileStatus("d", a, db::kFailed, 9, 5, "failed to open file: gone"));
     }},
    {"permanent answer",
     [](db::Manager& m, const std::string& a) {
       EXPECT_TRUE(m.UpdateFileStatus("d", a, db::kUploading, 7, 71, ""));
       EXPECT_TRUE(m.UpdateFileStatus("d", a, db::kFailed, 7, 71, "status 409 Conflict: exists"));
     }},
    {"opened file differs from the scan",
     [](db::Manager& m, const std::string& a) { EXPECT_TRUE(m.UpdateFileStatus("d", a, db::kUploading, 99, 990, "")); }},
};

// The same lives through single commits and through group commits leave the same rows.
TEST_F(GroupCommits, RowsEqualThoseOfSingleCommits) {
  auto single = open("single.cache");
  auto grouped = open("grouped.cache");
  ASSERT_TRUE(single && grouped);
  for (const auto& c : kLives) {
    std::string abs = "/r/" + std::string(c.name);
    for (db::Manager* m : {single.get(), grouped.get()}) {
      ASSERT_TRUE(m->AddFile("d", abs, "x", 1, 5, db::kPending));
      ASSERT_TRUE(m->UpdateFileStatus("d", abs, db::kFailed, 1, 5, "earlier run"));
    }
  }
  ASSERT_TRUE(grouped->StartGroupCommits(options()));
  for (const auto& c : kLives) {
    std::string abs = "/r/" + std::string(c.name);
    c.life(*single, abs);
    c.life(*grouped, abs);
  }
  grouped->FinishGroupCommits();

  RawDb a(dir_ / "single.cache"), b(dir_ / "grouped.cache");
  for (const auto& c : kLives) {
    std::string abs = "/r/" + std::string(c.name);
    SCOPED_TRACE(abs);
    EXPECT_EQ(row(b, abs), row(a, abs));
  }
  EXPECT_EQ(lost_, std::vector<std::string>{});
}

// An upload goes on only when its UPLOADING mark is on disk: committed before
// UpdateFileStatus returns. Another connection must see it at once.
TEST_F(GroupCommits, UploadingMarkIsOnDiskBeforeTheUploadGoesOn) {
  auto m = open("c.cache");
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->AddFile("d", "/r/f20", "f", 1, 1, db::kPending));
  ASSERT_TRUE(m->AddFile("d", "/r/other", "other", 1, 1, db::kPending));
  db::GroupCommitOptions o = options();
  o.interval = std::chrono::hours(1);  // nothing is committed by the clock in this test
  ASSERT_TRUE(m->StartGroupCommits(o));
  RawDb raw(dir_ / "c.cache");

  ASSERT_TRUE(m->UpdateFileStatus("d", "/r/other", db::kUploading, 2, 2, ""));
  EXPECT_EQ(row(raw, "/r/other"), "UPLOADING|1|2|2|other||1|0|NULL");

  ASSERT_TRUE(m->UpdateFileStatus("d", "/r/f20", db::kUploading, 3, 3, ""));
  EXPECT_EQ(row(raw, "/r/f20"), "UPLOADING|1|3|3|f||1|0|NULL");

  // Results need no wait, and reach the disk at the latest with the flush.
  ASSERT_TRUE(m->MarkUploaded("d", "/r/f20", "f", 3, 3));
  m->FlushGroupCommits();
  EXPECT_EQ(row(raw, "/r/f20"), "UPLOADED|1|3|3|f||0|0|NULL");
  m->FinishGroupCommits();
  EXPECT_EQ(lost_, std::vector<std::string>{});
}

// A group that keeps failing is tried `attempts` times; each of its changes is then
// reported, worded as the single-row operation words its failure, and the rows keep their
// last committed state. An UPLOADING mark that cannot be committed is the caller's error.
TEST_F(GroupCommits, FailingGroupIsRetriedThenReportedPerChange) {
  auto m = open("c.cache");
  ASSERT_TRUE(m);
  for (const char* abs : {"/r/a", "/r/b", "/r/c"}) ASSERT_TRUE(m->AddFile("d", abs, "x", 1, 1, db::kPending));
  ASSERT_TRUE(m->UpdateFileStatus("d", "/r/a", db::kUploading, 1, 1, ""));
  RawDb raw(dir_ / "c.cache");
  raw.Exec(
      "CREATE TRIGGER no_writes BEFORE UPDATE ON files_v2 BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");

  db::GroupCommitOptions o = options();
  o.interval = std::chrono::hours(1);  // one group: the three changes
  ASSERT_TRUE(m->StartGroupCommits(o));
  EXPECT_TRUE(m->MarkUploaded("d", "/r/a", "a.txt", 1, 1));
  EXPECT_TRUE(m->UpdateFileStatus("d", "/r/b", db::kFailed, 1, 1, "boom"));
  auto r = m->UpdateFileStatus("d", "/r/c", db::kUploading, 1, 1, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to update status for /r/c: disk on fire");
  m->FinishGroupCommits();

  EXPECT_EQ(lost_, (std::vector<std::string>{
                       "UPLOADED /r/a a.txt: failed to record upload of a.txt: disk on fire",
                       "FAILED /r/b : failed to update status for /r/b: disk on fire",
                   }));
  EXPECT_EQ(retries_.load(), 2) << "one group, tried three times";
  EXPECT_EQ(raw.Column("SELECT status FROM files_v2 ORDER BY absolute_path"),
            (std::vector<std::string>{"UPLOADING", "PENDING", "PENDING"}));
  EXPECT_EQ(raw.One("PRAGMA integrity_check"), "ok");
}

// A row that cannot be written does not take the other changes of its group down with it.
TEST_F(GroupCommits, OnlyTheFailingRowOfAGroupIsLost) {
  auto m = open("c.cache");
  ASSERT_TRUE(m);
  for (const char* abs : {"/r/a", "/r/b", "/r/c"}) {
    ASSERT_TRUE(m->AddFile("d", abs, "x", 1, 1, db::kPending));
    ASSERT_TRUE(m->UpdateFileStatus("d", abs, db::kUploading, 1, 1, ""));
  }
  RawDb raw(dir_ / "c.cache");
  raw.Exec("CREATE TRIGGER no_b BEFORE UPDATE ON files_v2 WHEN NEW.absolute_path = '/r/b' "
           "BEGIN SELECT RAISE(ABORT, 'bad sector'); END");
  db::GroupCommitOptions o = options();
  o.interval = std::chrono::hours(1);
  ASSERT_TRUE(m->StartGroupCommits(o));
  for (const char* abs : {"/r/a", "/r/b", "/r/c"}) ASSERT_TRUE(m->MarkUploaded("d", abs, "x", 1, 1));
  m->FinishGroupCommits();
  EXPECT_EQ(lost_, std::vector<std::string>{"UPLOADED /r/b x: failed to record upload of x: bad sector"});
  EXPECT_EQ(raw.Column("SELECT status FROM files_v2 ORDER BY absolute_path"),
            (std::vector<std::string>{"UPLOADED", "UPLOADING", "UPLOADED"}));
}

TEST_F(GroupCommits, FailureCuredBeforeTheLastAttemptLosesNothing) {
  auto m = open("c.cache");
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->AddFile("d", "/r/a", "a", 1, 1, db::kPending));
  ASSERT_TRUE(m->UpdateFileStatus("d", "/r/a", db::kUploading, 1, 1, ""));
  RawDb raw(dir_ / "c.cache");
  raw.Exec("CREATE TRIGGER no_writes BEFORE UPDATE ON files_v2 BEGIN SELECT RAISE(ABORT, 'locked'); END");
  db::GroupCommitOptions o = options();
  o.onRetry = [&](int attempt, const base::Error& e) {
    ++retries_;
    EXPECT_EQ(e.text(), "locked");
    if (attempt == 3) RawDb(dir_ / "c.cache").Exec("DROP TRIGGER no_writes");
  };
  ASSERT_TRUE(m->StartGroupCommits(o));
  ASSERT_TRUE(m->MarkUploaded("d", "/r/a", "a", 1, 1));
  m->FinishGroupCommits();
  EXPECT_EQ(retries_.load(), 2);
  EXPECT_EQ(lost_, std::vector<std::string>{});
  EXPECT_EQ(row(raw, "/r/a"), "UPLOADED|1|1|1|a||0|0|NULL");
}


// A file system that remembers, for each file, how much of it had reached the disk at its
// last sync: what a power cut would leave of the cache's journal, which only grows between
// checkpoints. Wraps the default VFS while registered.
class SyncedSizes {
 public:
  SyncedSizes() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "synced-sizes";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &SyncedSizes::open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~SyncedSizes() { sqlite3_vfs_unregister(&vfs_); }
  SyncedSizes(const SyncedSizes&) = delete;
  SyncedSizes& operator=(const SyncedSizes&) = delete;

  /// Bytes of `path` known to be on disk; 0 when it was never synced.
  int64_t Synced(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = synced_.find(path);
    return it == synced_.end() ? 0 : it->second;
  }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    SyncedSizes* owner;
    std::string* name;
  };
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    auto* self = static_cast<SyncedSizes*>(vfs->pAppData);
    auto* file = reinterpret_cast<File*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->owner = self;
    file->name = new std::string(name ? name : "");
    int rc = self->real_->xOpen(self->real_, name, file->real, flags, outFlags);
    if (rc != SQLITE_OK || file->real->pMethods == nullptr) {
      delete file->name;
      file->name = nullptr;
      f->pMethods = nullptr;
      return rc;
    }
    static const sqlite3_io_methods methods = makeMethods();
    f->pMethods = &methods;
    return rc;
  }

  static sqlite3_io_methods makeMethods() {
    sqlite3_io_methods m{};
    m.iVersion = 3;
    m.xClose = [](sqlite3_file* f) {
      auto* file = reinterpret_cast<File*>(f);
      int rc = file->real->pMethods->xClose(file->real);
      delete file->name;
      return rc;
    };
    m.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); };
    m.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      return real(f)->pMethods->xWrite(real(f), b, n, o);
    };
    m.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); };
    m.xSync = [](sqlite3_file* f, int flags) {
      auto* file = reinterpret_cast<File*>(f);
      int rc = file->real->pMethods->xSync(file->real, flags);
      sqlite3_int64 size = 0;
      if (rc == SQLITE_OK && file->real->pMethods->xFileSize(file->real, &size) == SQLITE_OK) {
        std::lock_guard lock(file->owner->mu_);
        file->owner->synced_[*file->name] = size;
      }
      return rc;
    };
    m.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); };
    m.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
    m.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
    m.xCheckReservedLock = [](sqlite3_file* f, int* o) { return real(f)->pMethods->xCheckReservedLock(real(f), o); };
    m.xFileControl = [](sqlite3_file* f, int op, void* a) { return real(f)->pMethods->xFileControl(real(f), op, a); };
    m.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    m.xDeviceCharacteristics = [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); };
    m.xShmMap = [](sqlite3_file* f, int p, int s, int e, void volatile** o) {
      return real(f)->pMethods->xShmMap(real(f), p, s, e, o);
    };
    m.xShmLock = [](sqlite3_file* f, int o, int n, int fl) { return real(f)->pMethods->xShmLock(real(f), o, n, fl); };
    m.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
    m.xShmUnmap = [](sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); };
    m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real(f)->pMethods->xFetch(real(f), o, n, p); };
    m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); };
    return m;
  }

  sqlite3_vfs* real_;
  sqlite3_vfs vfs_;
  std::mutex mu_;
  std::map<std::string, int64_t> synced_;
};

// A power cut right after a mark returned: the cache as the disk holds it (the journal up to
// its last sync) still says that the file may be stored, so the next run cannot take a copy
// the service holds for somebody else's.
TEST_F(GroupCommits, MarksSurviveAPowerCut) {
  SyncedSizes disk;
  const std::string path = dir_ / "c.cache";
  auto m = open("c.cache");
  ASSERT_TRUE(m);
  for (const char* abs : {"/r/sending", "/r/ahead", "/r/settled"}) {
    ASSERT_TRUE(m->AddFile("d", abs, abs + 3, 1, 1, db::kPending));
  }
  ASSERT_TRUE(m->StartGroupCommits(options()));
  ASSERT_TRUE(m->MarkMaybeStored("d", {"/r/ahead"}));
  ASSERT_TRUE(m->MarkUploading("d", "/r/sending", 1, 1, std::nullopt, true));
  // Only queued: what a power cut may lose.
  ASSERT_TRUE(m->MarkUploaded("d", "/r/settled", "settled", 1, 1));

  // The disk's image: the database file (written only by checkpoints, which sync it) and the
  // journal up to its last sync.
  const std::string cut = dir_ / "cut.cache";
  std::filesystem::copy_file(path, cut);
  {
    std::ifstream in(path + "-wal", std::ios::binary);
    std::string wal((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    wal.resize(static_cast<size_t>(std::min<int64_t>(disk.Synced(path + "-wal"), static_cast<int64_t>(wal.size()))));
    std::ofstream(cut + "-wal", std::ios::binary) << wal;
  }
  m->FinishGroupCommits();
  ASSERT_TRUE(m->Close());

  auto after = dbtest::Open(cut);
  ASSERT_TRUE(after) << after.error().text();
  for (const char* abs : {"/r/sending", "/r/ahead"}) {
    SCOPED_TRACE(abs);
    auto rec = (*after)->GetFileStatus("d", abs);
    ASSERT_TRUE(rec) << rec.error().text();
    EXPECT_TRUE(rec->MaybeStored);
  }
  ASSERT_TRUE((*after)->Close());
}

TEST_F(GroupCommits, AddFilesWritesAllRowsOrNone) {
  auto m = open("c.cache");
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->AddFile("d", "/r/old", "old", 1, 1, db::kPending));
  ASSERT_TRUE(m->UpdateFileStatus("d", "/r/old", db::kFailed, 1, 1, "boom"));
  std::vector<db::NewFile> files = {{"/r/a", "a", 10, 100}, {"/r/old", "moved/old", 11, 110}};
  ASSERT_TRUE(m->AddFiles("d", files, db::kPending));
  RawDb raw(dir_ / "c.cache");
  EXPECT_EQ(row(raw, "/r/a"), "PENDING|0|10|100|a|NULL|1|1|NULL");
  EXPECT_EQ(row(raw, "/r/old"), "PENDING|1|11|110|moved/old|boom|1|0|NULL") << "as AddFile: history kept";

  raw.Exec("CREATE TRIGGER no_b BEFORE INSERT ON files_v2 WHEN NEW.absolute_path = '/r/b' "
           "BEGIN SELECT RAISE(ABORT, 'no room'); END");
  files = {{"/r/c", "c", 1, 1}, {"/r/b", "b", 1, 1}};
  auto r = m->AddFiles("d", files, db::kPending);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to record 2 files: no room");
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM files_v2"), 2) << "nothing of the failed batch stays";
  ASSERT_TRUE(m->AddFile("d", "/r/c", "c", 1, 1, db::kPending)) << "the connection is usable again";
}

}  // namespace
