#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "rawdb.h"
#include "support/tempdir.h"

namespace {

using dbtest::Open;
using dbtest::RawDb;
using testsupport::TempDir;

// The schema objects of a file, "type name" in a fixed order.
std::vector<std::string> schemaOf(RawDb& raw) {
  return raw.Column("SELECT type || ' ' || name FROM sqlite_master ORDER BY type, name");
}

// Every files_v2 row as one line, NULLs spelled out so that NULL and '' differ.
std::vector<std::string> rowsOf(RawDb& raw) {
  return raw.Column(
      "SELECT domain || '|' || absolute_path || '|' || relative_path || '|' || status || '|' || last_modified || '|' "
      "|| size || '|' || upload_attempt_count || '|' || COALESCE(last_attempt_time, 'NULL') || '|' || "
      "COALESCE(uploaded_at, 'NULL') || '|' || COALESCE(last_error, 'NULL') FROM files_v2 "
      "ORDER BY domain, absolute_path");
}

// The older layout, without constraints so that fixtures can hold what old files might, plus
// a column the import does not know.
constexpr const char kLegacyTable[] =
    "CREATE TABLE files (absolute_path TEXT, relative_path TEXT, status TEXT, last_modified INTEGER, "
    "size INTEGER, upload_attempt_count INTEGER, last_attempt_time INTEGER, last_error TEXT, note TEXT)";

TEST(Migrate, NewFileGetsTheCurrentSchema) {
  TempDir dir;
  std::string path = dir / "c.cache";

  auto h = db::OpenHandle(path);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_FALSE(testsupport::Exists(path)) << "preparing the handle must not create the file";

  auto m = db::NewManager(std::move(*h));
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_TRUE((*m)->Close());

  RawDb raw(path);
  EXPECT_EQ(schemaOf(raw),
            (std::vector<std::string>{"index idx_files_v2_domain_status", "index sqlite_autoindex_files_v2_1",
                                      "table files_v2"}));
  EXPECT_EQ(raw.One("SELECT sql FROM sqlite_master WHERE name='idx_files_v2_domain_status'"),
            "CREATE INDEX idx_files_v2_domain_status ON files_v2 (domain, status)");
  EXPECT_EQ(raw.Column("SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || COALESCE(dflt_value, '-') || ' ' "
                       "|| pk FROM pragma_table_info('files_v2')"),
            (std::vector<std::string>{
                "domain TEXT 1 - 1", "absolute_path TEXT 1 - 2", "relative_path TEXT 1 - 0", "status TEXT 1 - 0",
                "last_modified INTEGER 1 - 0", "size INTEGER 1 - 0", "upload_attempt_count INTEGER 1 0 0",
                "last_attempt_time INTEGER 0 - 0", "uploaded_at INTEGER 0 - 0", "last_error TEXT 0 - 0",
                "last_modified_ns INTEGER 0 - 0", "maybe_stored INTEGER 0 - 0"}));
  EXPECT_EQ(raw.Int("PRAGMA user_version"), 2);
  EXPECT_EQ(raw.One("PRAGMA journal_mode"), "wal");
}

TEST(Migrate, VersionTwoOrMoreIsUsedAsItIs) {
  struct Case {
    const char* name;
    std::string fixture;
  } cases[] = {
      // A legacy table and a missing index would both be acted on by a migration that ran.
      {"version 2",
       "CREATE TABLE files_v2 (domain TEXT, absolute_path TEXT, relative_path TEXT, status TEXT, last_modified INTEGER, "
       "size INTEGER, upload_attempt_count INTEGER, last_attempt_time INTEGER, uploaded_at INTEGER, last_error TEXT);" +
           std::string(kLegacyTable) + "; INSERT INTO files (absolute_path) VALUES ('a-/x'); PRAGMA user_version = 2"},
      {"version 7, empty", "PRAGMA user_version = 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "c.cache";
    RawDb raw(path);
    raw.Exec(c.fixture);
    std::vector<std::string> before = schemaOf(raw);
    int64_t version = raw.Int("PRAGMA user_version");

    auto m = Open(path);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(schemaOf(raw), before);
    EXPECT_EQ(raw.Int("PRAGMA user_version"), version);
    ASSERT_TRUE((*m)->Close());
  }
}

// The statements a build without the nanosecond column runs, word for word: the cache this
// build writes must stay usable by it, and what it writes must not fool this build.
TEST(Migrate, NanosecondColumnKeepsTheCacheUsableByAnOlderBuild) {
  TempDir dir;
  std::string path = dir / "c.cache";
  {
    // A file as that build leaves it: version 2 without the column, one uploaded row.
    RawDb raw(path);
    raw.Exec(
        "CREATE TABLE files_v2 (domain TEXT NOT NULL, absolute_path TEXT NOT NULL, relative_path TEXT NOT NULL, "
        "status TEXT NOT NULL, last_modified INTEGER NOT NULL, size INTEGER NOT NULL, upload_attempt_count INTEGER NOT "
        "NULL DEFAULT 0, last_attempt_time INTEGER, uploaded_at INTEGER, last_error TEXT, PRIMARY KEY (domain, "
        "absolute_path)); CREATE INDEX idx_files_v2_domain_status ON files_v2 (domain, status);"
        "INSERT INTO files_v2 VALUES ('d', '/old', 'old', 'UPLOADED', 100, 5, 1, 100, 100, ''); PRAGMA user_version = 2");
  }
  {
    // Only looked at, the file stays as that build left it and its rows still read.
    auto ro = db::OpenReadOnly(path);
    ASSERT_TRUE(ro && *ro) << (ro ? "no manager" : ro.error().text());
    auto rec = (*ro)->GetFileStatus("d", "/old");
    ASSERT_TRUE(rec) << rec.error().text();
    EXPECT_EQ(rec->Status, db::kUploaded);
    EXPECT_FALSE(rec->LastModifiedNs);
    ASSERT_TRUE((*ro)->Close());
  }
  auto m = Open(path);
  ASSERT_TRUE(m) << m.error().text();
  auto old = (*m)->GetFileStatus("d", "/old");
  ASSERT_TRUE(old) << old.error().text();
  EXPECT_FALSE(old->LastModifiedNs);
  EXPECT_FALSE(db::ChangedWithinSecond(*old, 100'000'000'123));
  // This build records a file to the nanosecond.
  ASSERT_TRUE((*m)->AddFile("d", "/new", "new", 200, 7, db::kPending, 200'000'000'500));
  ASSERT_TRUE((*m)->MarkUploaded("d", "/new", "new", 200, 7, 200'000'000'500));
  auto rec = (*m)->GetFileStatus("d", "/new");
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_EQ(rec->LastModifiedNs, 200'000'000'500);
  EXPECT_FALSE(db::ChangedWithinSecond(*rec, 200'000'000'500));
  EXPECT_TRUE(db::ChangedWithinSecond(*rec, 200'000'000'900));
  ASSERT_TRUE((*m)->Close());

  RawDb raw(path);
  EXPECT_EQ(raw.Int("PRAGMA user_version"), 2) << "an older build must not take the file for a newer layout";
  // The older build's statements, as it runs them.
  raw.Exec(
      "INSERT INTO files_v2 (domain, absolute_path, relative_path, status, last_modified, size, upload_attempt_count, "
      "last_attempt_time) VALUES ('d', '/third', 'third', 'PENDING', 300, 9, 0, NULL) ON CONFLICT(domain, "
      "absolute_path) DO UPDATE SET relative_path = excluded.relative_path, status = excluded.status, last_modified = "
      "excluded.last_modified, size = excluded.size");
  raw.Exec(
      "UPDATE files_v2 SET status = 'UPLOADING', last_modified = 201, size = 7, upload_attempt_count = "
      "upload_attempt_count + 1, last_attempt_time = 5, last_error = '' WHERE domain = 'd' AND absolute_path = '/new'");
  raw.Exec(
      "UPDATE files_v2 SET status = 'UPLOADED', relative_path = 'new', last_modified = 201, size = 7, "
      "last_attempt_time = 6, uploaded_at = 6, last_error = '' WHERE domain = 'd' AND absolute_path = '/new'");
  raw.Exec("UPDATE files_v2 SET last_modified = 301, size = 9 WHERE domain = 'd' AND absolute_path = '/third'");
  EXPECT_EQ(raw.Column("SELECT relative_path || ' ' || status || ' ' || last_modified FROM files_v2 ORDER BY "
                       "absolute_path"),
            (std::vector<std::string>{"new UPLOADED 201", "old UPLOADED 100", "third PENDING 301"}));

  // Back in this build: the stale nanoseconds of a row that build rewrote are not believed.
  auto again = Open(path);
  ASSERT_TRUE(again) << again.error().text();
  rec = (*again)->GetFileStatus("d", "/new");
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_EQ(rec->LastModified, 201);
  EXPECT_FALSE(db::ChangedWithinSecond(*rec, 201'000'000'000));
  ASSERT_TRUE((*again)->Close());
}

TEST(Migrate, OperationsOnAVersionSevenFileWithoutTableFailWithTheirOwnMessage) {
  TempDir dir;
  std::string path = dir / "c.cache";
  RawDb(path).Exec("PRAGMA user_version = 7");
  auto opened = Open(path);
  ASSERT_TRUE(opened) << opened.error().text();
  db::Manager& m = **opened;

  struct Case {
    const char* name;
    base::Result<void> got;
    std::string want;
  } cases[] = {
      {"AddFile", m.AddFile("d", "/r/a.txt", "a.txt", 1, 2, db::kPending), "failed to record a.txt: "},
      {"UpdateFileStatus", m.UpdateFileStatus("d", "/r/a.txt", db::kFailed, 1, 2, "x"),
       "failed to update status for /r/a.txt: "},
      {"MarkUploaded", m.MarkUploaded("d", "/r/a.txt", "a.txt", 1, 2), "failed to record upload of a.txt: "},
      {"UpdateFileTimes", m.UpdateFileTimes("d", "/r/a.txt", 1, 2), "failed to update times for /r/a.txt: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().text(), c.want + "no such table: files_v2");
    ASSERT_NE(c.got.error().cause(), nullptr);
    EXPECT_EQ(c.got.error().cause()->text(), "no such table: files_v2");
  }
  auto rec = m.GetFileStatus("d", "/r/a.txt");
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().text(), "failed to read cache entry for /r/a.txt: no such table: files_v2");
  auto sum = m.SummaryByDomain("");
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().text(), "no such table: files_v2");
  auto list = m.ListByStatus("", "", 0);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "no such table: files_v2");
}

TEST(Migrate, LegacyTableIsDetectedByItsMissingDomainColumn) {
  struct Case {
    const char* name;
    std::string fixture;
    std::vector<std::string> wantSchema;
    std::vector<std::string> wantFilesRows;  // what remains in `files`, when it remains
  } cases[] = {
      {"no files table", "PRAGMA user_version = 0",
       {"index idx_files_v2_domain_status", "index sqlite_autoindex_files_v2_1", "table files_v2"},
       {}},
      {"files with a domain column stays untouched",
       "CREATE TABLE files (domain TEXT, absolute_path TEXT); INSERT INTO files VALUES ('d', '/x')",
       {"index idx_files_v2_domain_status", "index sqlite_autoindex_files_v2_1", "table files", "table files_v2"},
       {"d /x"}},
      {"empty legacy table at version 1 is dropped", std::string(kLegacyTable) + "; PRAGMA user_version = 1",
       {"index idx_files_v2_domain_status", "index sqlite_autoindex_files_v2_1", "table files_v2"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "c.cache";
    RawDb raw(path);
    raw.Exec(c.fixture);

    auto m = Open(path);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(schemaOf(raw), c.wantSchema);
    EXPECT_EQ(raw.Int("PRAGMA user_version"), 2);
    EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM files_v2"), 0);
    if (!c.wantFilesRows.empty()) {
      EXPECT_EQ(raw.Column("SELECT domain || ' ' || absolute_path FROM files"), c.wantFilesRows);
    }
  }
}

TEST(Migrate, LegacyRowsAreImportedSplitAndStamped) {
  TempDir dir;
  std::string path = dir / "c.cache";
  RawDb raw(path);
  raw.Exec(kLegacyTable);
  raw.Exec(
      "INSERT INTO files VALUES "
      // Uploaded with an attempt time: that time becomes the upload time.
      "('alpha-/home/u/a.txt', 'a.txt', 'UPLOADED', 100, 10, 1, 500, NULL, 'n'),"
      // Uploaded but never stamped; an empty error stays empty.
      "('my-site-/srv/data/x.bin', 'x.bin', 'UPLOADED', 101, 11, 2, NULL, '', NULL),"
      // Any other status gets no upload time, even with an attempt time.
      "('alpha-C:\\Users\\u\\a.txt', 'a.txt', 'FAILED', 102, 12, 4, 600, 'boom', NULL),"
      // Statuses are copied as they are and compared exactly.
      "('gamma-/p', 'p', 'uploaded', 103, 13, 1, 700, NULL, NULL),"
      // No known key form: skipped.
      "('alpha/a.txt', 'a.txt', 'UPLOADED', 104, 14, 1, 800, NULL, NULL),"
      // Two keys for one row: the later one in read order wins.
      "('beta-/dup', 'first', 'PENDING', 105, 15, 0, NULL, NULL, NULL),"
      "('beta-/dup', 'second', 'PENDING', 106, 16, 0, NULL, NULL, NULL)");

  auto m = Open(path);
  ASSERT_TRUE(m) << m.error().text();

  EXPECT_EQ(rowsOf(raw), (std::vector<std::string>{
                             "alpha|/home/u/a.txt|a.txt|UPLOADED|100|10|1|500|500|NULL",
                             "alpha|C:\\Users\\u\\a.txt|a.txt|FAILED|102|12|4|600|NULL|boom",
                             "beta|/dup|second|PENDING|106|16|0|NULL|NULL|NULL",
                             "gamma|/p|p|uploaded|103|13|1|700|NULL|NULL",
                             "my-site|/srv/data/x.bin|x.bin|UPLOADED|101|11|2|NULL|NULL|",
                         }));
  EXPECT_EQ(raw.One("SELECT name FROM sqlite_master WHERE name='files'"), "");
  EXPECT_EQ(raw.Int("PRAGMA user_version"), 2);

  // The imported rows read back through the cache like any other.
  auto rec = (*m)->GetFileStatus("alpha", "/home/u/a.txt");
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_EQ(rec->UploadedAt, std::optional<int64_t>(500));
}

TEST(Migrate, FailedImportCopiesNothingAndIsRetriedOnceMended) {
  TempDir dir;
  std::string path = dir / "c.cache";
  RawDb raw(path);
  raw.Exec(kLegacyTable);
  raw.Exec(
      "INSERT INTO files VALUES ('a-/one', 'one', 'PENDING', 1, 1, 0, NULL, NULL, NULL),"
      "('a-/two', 'two', NULL, 2, 2, 0, NULL, NULL, NULL)");

  auto m = Open(path);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(),
            "failed to initialize cache: migrating existing cache: column status: NULL where a text is required");
  // The failed migration is undone as a whole, the new table included.
  EXPECT_EQ(schemaOf(raw), (std::vector<std::string>{"table files"}));
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM files"), 2);
  EXPECT_EQ(raw.Int("PRAGMA user_version"), 0);

  raw.Exec("UPDATE files SET status = 'FAILED' WHERE status IS NULL");
  m = Open(path);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(raw.Column("SELECT absolute_path || ' ' || status FROM files_v2 ORDER BY absolute_path"),
            (std::vector<std::string>{"/one PENDING", "/two FAILED"}));
  EXPECT_EQ(raw.Int("PRAGMA user_version"), 2);
}

// Installed on every new connection of the process while a test needs it: refuses to drop
// the legacy table, as a file system or lock failure at that moment would.
int denyDropOfFiles(void*, int action, const char* a1, const char*, const char*, const char*) {
  return action == SQLITE_DROP_TABLE && a1 != nullptr && std::string(a1) == "files" ? SQLITE_DENY : SQLITE_OK;
}
int installDropDenial(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_set_authorizer(db, denyDropOfFiles, nullptr);
  return SQLITE_OK;
}
using AutoExtension = void (*)();

TEST(Migrate, FailureAfterTheImportUndoesItAndTheNextOpeningImportsAgain) {
  TempDir dir;
  std::string path = dir / "c.cache";
  RawDb raw(path);
  raw.Exec(kLegacyTable);
  raw.Exec(
      "INSERT INTO files VALUES ('a-/one', 'one', 'UPLOADED', 1, 1, 1, 50, NULL, NULL),"
      "('a-/two', 'two', 'FAILED', 2, 2, 3, 60, 'boom', NULL)");

  auto hook = reinterpret_cast<AutoExtension>(installDropDenial);
  ASSERT_EQ(sqlite3_auto_extension(hook), SQLITE_OK);
  auto m = Open(path);
  sqlite3_cancel_auto_extension(hook);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "failed to initialize cache: dropping legacy table: not authorized");
  EXPECT_EQ(schemaOf(raw), (std::vector<std::string>{"table files"})) << "the import was rolled back with the rest";
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM files"), 2);
  EXPECT_EQ(raw.Int("PRAGMA user_version"), 0);

  m = Open(path);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(rowsOf(raw), (std::vector<std::string>{"a|/one|one|UPLOADED|1|1|1|50|50|NULL",
                                                   "a|/two|two|FAILED|2|2|3|60|NULL|boom"}));
  EXPECT_EQ(raw.One("SELECT name FROM sqlite_master WHERE name='files'"), "");
  EXPECT_EQ(raw.Int("PRAGMA user_version"), 2);
}

TEST(Migrate, SchemaCreationFailureIsReported) {
  TempDir dir;
  std::string path = dir / "c.cache";
  RawDb raw(path);
  raw.Exec("CREATE VIEW files_v2 AS SELECT 1 AS domain, 2 AS status");
  auto m = Open(path);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "failed to initialize cache: creating schema: views may not be indexed");
  EXPECT_EQ(raw.Int("PRAGMA user_version"), 0);
}

TEST(Migrate, FirstStatementReportsAFileThatCannotBeOpened) {
  struct Case {
    const char* name;
    std::string setup;  // content written at "blocker"
    std::string cache;  // relative to the temp dir
    std::string want;
  } cases[] = {
      // A regular file where a directory should be: fails for root as well.
      {"parent is a file", "x", "blocker/c.cache",
       "failed to initialize cache: reading schema version: unable to open database file"},
      {"not a database", std::string(4096, 'x'), "blocker",
       "failed to initialize cache: reading schema version: file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testsupport::WriteFile(dir / "blocker", c.setup);
    auto m = Open(dir / c.cache);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), c.want);
  }
}

TEST(SplitLegacyKey, DomainAndPath) {
  struct Case {
    std::string key, domain, path;
    bool ok;
  } cases[] = {
      {"alpha-/home/u/a.txt", "alpha", "/home/u/a.txt", true},
      {"my-site-/srv/data/x.bin", "my-site", "/srv/data/x.bin", true},
      {"alpha-C:\\Users\\u\\a.txt", "alpha", "C:\\Users\\u\\a.txt", true},
      {"alpha-d:/data/a.txt", "alpha", "d:/data/a.txt", true},
      {"alpha-C:/data-/x", "alpha-C:/data", "/x", true},  // "-/" anywhere wins over an earlier drive
      {"-/x", "", "/x", true},
      {"a-b-c:\\x-D:\\y", "a-b", "c:\\x-D:\\y", true},  // leftmost drive
      {"alpha/a.txt", "", "", false},
      {"alpha-1:/x", "", "", false},  // a digit is no drive letter
      {"alpha-C:", "", "", false},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    db::LegacySplit got = db::SplitLegacyKey(c.key);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.domain, c.domain);
    EXPECT_EQ(got.path, c.path);
  }
}

}  // namespace

namespace {

// Several processes may open a new cache at the same moment (two runs started together):
// every opening waits for the others' locks instead of failing.
TEST(Migrate, SimultaneousOpeningsOfANewFileAllSucceed) {
  constexpr int kOpeners = 50;
  TempDir dir;
  std::string path = dir / "c.cache";
  std::latch start(kOpeners);
  std::vector<std::string> errors(kOpeners);
  std::vector<std::thread> threads;
  for (int i = 0; i < kOpeners; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto m = Open(path);
      if (!m) {
        errors[i] = m.error().text();
        return;
      }
      if (auto r = (*m)->AddFile("d", "/r/" + std::to_string(i), "f", 1, 1, db::kPending); !r) errors[i] = r.error().text();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kOpeners; ++i) EXPECT_EQ(errors[i], "") << "opener " << i;
  RawDb raw(path);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM files_v2"), kOpeners);
  EXPECT_EQ(raw.Int("PRAGMA user_version"), 2);
}

// Several runs started together on a cache of the older layout: one imports it, the others
// wait for its transaction and then find the work done; none sees the legacy table vanish
// half-way, and every row arrives exactly once.
TEST(Migrate, SimultaneousFirstOpeningsOfALegacyFileAllSucceed) {
  constexpr int kOpeners = 5;
  constexpr int kRows = 2000;
  TempDir dir;
  std::string path = dir / "c.cache";
  {
    RawDb raw(path);
    raw.Exec(kLegacyTable);
    raw.Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows) +
        ") INSERT INTO files SELECT 'd-/f/' || i, 'f/' || i, 'UPLOADED', i, i, 1, 100, NULL, NULL FROM n");
  }
  std::latch start(kOpeners);
  std::vector<std::string> errors(kOpeners);
  std::vector<std::thread> threads;
  for (int i = 0; i < kOpeners; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto m = Open(path);
      if (!m) {
        errors[i] = m.error().text();
        return;
      }
      auto rec = (*m)->GetFileStatus("d", "/f/7");
      if (!rec) errors[i] = rec.error().text();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kOpeners; ++i) EXPECT_EQ(errors[i], "") << "opener " << i;
  RawDb raw(path);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM files_v2"), kRows);
  EXPECT_EQ(raw.One("SELECT name FROM sqlite_master WHERE name='files'"), "");
  EXPECT_EQ(raw.Int("PRAGMA user_version"), 2);
}

}  // namespace

// The mark that the service may hold a copy lives in a column that an older build does not
// know: it leaves the column alone, and its own writes count an attempt, which leaves the
// mark stale rather than wrong.
TEST(Migrate, MaybeStoredMarkIsForgottenOnceAnOlderBuildWritesTheRow) {
  TempDir dir;
  std::string path = dir / "c.cache";
  auto m = Open(path);
  ASSERT_TRUE(m) << m.error().text();
  struct Step {
    const char* what;
    std::function<base::Result<void>(db::Manager&)> run;
    bool marked;
  };
  const std::string abs = "/f";
  const Step steps[] = {
      {"new row", [&](db::Manager& x) { return x.AddFile("d", abs, "f", 1, 5, db::kPending); }, false},
      {"UPLOADING", [&](db::Manager& x) { return x.MarkUploading("d", abs, 1, 5, std::nullopt, true); }, true},
      {"FAILED, may be stored", [&](db::Manager& x) { return x.UpdateFileStatus("d", abs, db::kFailed, 1, 5, "lost", std::nullopt, true); }, true},
      {"times refreshed", [&](db::Manager& x) { return x.UpdateFileTimes("d", abs, 2, 5); }, true},
      {"FAILED, settled", [&](db::Manager& x) { return x.UpdateFileStatus("d", abs, db::kFailed, 2, 5, "refused"); }, false},
      {"marked ahead", [&](db::Manager& x) { return x.MarkMaybeStored("d", {abs}); }, true},
      {"mark taken back", [&](db::Manager& x) { return x.UnmarkMaybeStored("d", {abs}); }, false},
      {"marked ahead again", [&](db::Manager& x) { return x.MarkMaybeStored("d", {abs}); }, true},
      {"uploaded", [&](db::Manager& x) { return x.MarkUploaded("d", abs, "f", 2, 5); }, false},
      {"uploaded, racy", [&](db::Manager& x) { return x.MarkUploaded("d", abs, "f", 2, 5, std::nullopt, true); }, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_TRUE(s.run(**m));
    auto rec = (*m)->GetFileStatus("d", abs);
    ASSERT_TRUE(rec) << rec.error().text();
    EXPECT_EQ(rec->MaybeStored, s.marked);
  }
  ASSERT_TRUE((*m)->UpdateFileStatus("d", abs, db::kFailed, 3, 5, "lost", std::nullopt, true));
  ASSERT_TRUE((*m)->Close());

  {
    // An older build's failure record, word for word: it counts an attempt and knows no mark.
    RawDb raw(path);
    raw.Exec(
        "UPDATE files_v2 SET status = 'FAILED', last_modified = 3, size = 5, upload_attempt_count = "
        "upload_attempt_count + 1, last_attempt_time = 9, last_error = 'x' WHERE domain = 'd' AND absolute_path = '/f'");
  }
  auto again = Open(path);
  ASSERT_TRUE(again) << again.error().text();
  auto rec = (*again)->GetFileStatus("d", abs);
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_FALSE(rec->MaybeStored);
  ASSERT_TRUE((*again)->Close());
  // Only looked at, the file reads the same.
  auto ro = db::OpenReadOnly(path);
  ASSERT_TRUE(ro && *ro);
  rec = (*ro)->GetFileStatus("d", abs);
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_FALSE(rec->MaybeStored);
  ASSERT_TRUE((*ro)->Close());
}
