// The read-only opening a dry run uses: it reads what a writing run recorded and leaves the
// file, and the folder around it, exactly as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/database.h"
#include "rawdb.h"
#include "support/tempdir.h"

namespace {

using testsupport::ListDir;
using testsupport::TempDir;

// Takes the file's bytes and the folder listing after a writer has closed, then reads, misses and
// tries to write through a read-only Manager, and compares both again.
TEST(OpenReadOnlyTest, ReadsRowsAndChangesNothingOnDisk) {
  TempDir t;
  const std::string path = t / "c.cache";
  {
    auto m = dbtest::Open(path);
    ASSERT_TRUE(m) << m.error().text();
    ASSERT_TRUE((*m)->AddFile("d", "/x/a.txt", "a.txt", 100, 5, db::kFailed));
    // Must come before the snapshots: closing the last connection makes SQLite fold its
    // write-ahead log into the main file and remove the side files, so c.cache alone is left.
    ASSERT_TRUE((*m)->Close());
  }
  const std::string before = testsupport::ReadFile(path);
  ASSERT_EQ(ListDir(t.path()), std::vector<std::string>{"c.cache"});

  {
    auto ro = db::OpenReadOnly(path);
    ASSERT_TRUE(ro) << ro.error().text();
    // Success and a usable Manager are separate questions: for an empty file the call succeeds but
    // holds a null pointer.
    ASSERT_TRUE(*ro);
    auto rec = (*ro)->GetFileStatus("d", "/x/a.txt");
    ASSERT_TRUE(rec) << rec.error().text();
    EXPECT_EQ(rec->Status, "FAILED");
    EXPECT_TRUE((*ro)->GetFileStatus("d", "/x/b.txt").error().Is(db::ErrFileNotFound()));
    // The write gets through to SQLite, which refuses it. Only the word "readonly" is matched, not
    // the whole message.
    auto write = (*ro)->AddFile("d", "/x/b.txt", "b.txt", 1, 1, db::kPending);
    ASSERT_FALSE(write);
    EXPECT_NE(write.error().text().find("readonly"), std::string::npos) << write.error().text();
    ASSERT_TRUE((*ro)->Close());
  }
  // Compared after the refused write and the close, so neither may have altered a byte or left a
  // side file.
  EXPECT_EQ(testsupport::ReadFile(path), before);
  EXPECT_EQ(ListDir(t.path()), std::vector<std::string>{"c.cache"});
}

TEST(OpenReadOnlyTest, SeesRowsStillInTheWriteAheadLogOfAnOpenWriter) {
  TempDir t;
  const std::string path = t / "c.cache";
  // The writer stays open to the end of the test. Closing it would move the row into the main file
  // and leave nothing to prove about the log.
  auto writer = dbtest::Open(path);
  ASSERT_TRUE(writer) << writer.error().text();
  ASSERT_TRUE((*writer)->AddFile("d", "/x/a.txt", "a.txt", 100, 5, db::kUploading));
  // A precondition rather than a result: without a log file the read below would not exercise this
  // case.
  ASSERT_TRUE(testsupport::Exists(path + "-wal"));

  auto ro = db::OpenReadOnly(path);
  ASSERT_TRUE(ro) << ro.error().text();
  ASSERT_TRUE(*ro);
  auto rec = (*ro)->GetFileStatus("d", "/x/a.txt");
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_EQ(rec->Status, "UPLOADING");
}

// Three outcomes are kept apart: an empty file succeeds with no Manager, a file that cannot be
// used gives an error with its path, and a missing file fails without being created.
TEST(OpenReadOnlyTest, EmptyFileHoldsNothingAndOtherFilesFail) {
  TempDir t;
  testsupport::WriteFile(t / "empty.cache", "");
  auto empty = db::OpenReadOnly(t / "empty.cache");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_FALSE(*empty);

  struct Case {
    const char* name;
    std::string content;  // "" means a cache of the older layout, built below
    std::string want;
  } cases[] = {
      {"not a database", std::string(4096, 'x'),
       "failed to open cache at " + (t / "bad.cache") + ": file is not a database"},
      {"older layout", "", "failed to open cache at " + (t / "bad.cache") +
                               ": schema version 0 needs an update, which only a sync that writes makes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one path, so the garbage of the first round must go before RawDb builds a
    // database there. Removing a file that does not exist is not an error, which covers the first
    // round.
    std::filesystem::remove(t / "bad.cache");
    if (c.content.empty()) {
      dbtest::RawDb raw(t / "bad.cache");
      // A table named files and no schema version set: SQLite reports 0 for that, the number in
      // the expected message.
      raw.Exec("CREATE TABLE files (absolute_path TEXT PRIMARY KEY, relative_path TEXT, status TEXT)");
    } else {
      testsupport::WriteFile(t / "bad.cache", c.content);
    }
    auto ro = db::OpenReadOnly(t / "bad.cache");
    ASSERT_FALSE(ro);
    EXPECT_EQ(ro.error().text(), c.want);
  }
  auto missing = db::OpenReadOnly(t / "missing.cache");
  ASSERT_FALSE(missing);
  // An ordinary SQLite open would create the file, so its absence is checked as well as the error.
  EXPECT_FALSE(testsupport::Exists(t / "missing.cache"));
}

// A dry run reads a cache of the older layout as the first writing run would import it,
// and leaves the file exactly as it was.
TEST(OpenForReadingTest, OlderLayoutIsReadThroughAConvertedCopy) {
  TempDir t;
  const std::string path = t / "old.cache";
  {
    // Scoped so that the raw connection is gone before the snapshots are taken.
    dbtest::RawDb raw(path);
    raw.Exec("CREATE TABLE files (absolute_path TEXT, relative_path TEXT, status TEXT, last_modified INTEGER, "
             "size INTEGER, upload_attempt_count INTEGER, last_attempt_time INTEGER, last_error TEXT)");
    // The older layout keeps domain and path in one column, joined by a dash:
    // 'alpha-/home/u/a.txt' must be found below as domain "alpha" and path "/home/u/a.txt".
    raw.Exec("INSERT INTO files VALUES ('alpha-/home/u/a.txt', 'a.txt', 'UPLOADED', 100, 10, 1, 500, NULL),"
             "('alpha-/home/u/b.txt', 'b.txt', 'FAILED', 101, 11, 3, 600, 'boom')");
  }
  const std::string before = testsupport::ReadFile(path);
  const auto listing = ListDir(t.path());

  auto m = db::OpenForReading(path);
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_TRUE(*m);
  // Looked up by the split key, which the file on disk does not contain; only the converted copy
  // can answer.
  auto a = (*m)->GetFileStatus("alpha", "/home/u/a.txt");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->Status, "UPLOADED");
  EXPECT_EQ(a->Size, 10);
  auto b = (*m)->GetFileStatus("alpha", "/home/u/b.txt");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->LastError, "boom");
  ASSERT_TRUE((*m)->Close());

  EXPECT_EQ(testsupport::ReadFile(path), before) << "the file is not converted";
  EXPECT_EQ(ListDir(t.path()), listing) << "no journal or copy is left beside it";
  // A file of the current layout and a missing one behave as with OpenReadOnly.
  auto missing = db::OpenForReading(t / "missing.cache");
  EXPECT_FALSE(missing);
}

}  // namespace
