/*
 * Checks how single cache rows are created, updated, looked up and refused, and that many threads
 * can write at once. The tests act through a Manager and mostly read back through it. Where its
 * records hide a difference, such as NULL against an empty error text, a raw connection to the
 * same file looks at files_v2 directly; it also plants values that the Manager's typed calls
 * cannot write. Raw connections rely on the Manager having been opened first, since that creates
 * the table.
 */
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "rawdb.h"
#include "support/tempdir.h"

namespace {

using dbtest::Now;
using dbtest::RawDb;

class Records : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests may use m_ without
  // checking it.
  void SetUp() override {
    auto m = dbtest::Open(path_);
    ASSERT_TRUE(m) << m.error().text();
    m_ = std::move(*m);
  }
  // For rows that must exist. A failed lookup is recorded as a test failure and an empty record is
  // returned, so the caller's checks still run. ASSERT_TRUE cannot be used here, because it
  // returns without a value.
  db::FileRecord get(const std::string& domain, const std::string& abs) {
    auto r = m_->GetFileStatus(domain, abs);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : db::FileRecord{};
  }

  // path_ is built from dir_, so dir_ must be declared first. It is also destroyed last, after the
  // Manager has let go of the file.
  testsupport::TempDir dir_;
  std::string path_ = dir_ / "c.cache";
  std::unique_ptr<db::Manager> m_;
};

TEST_F(Records, NewRowHasNoAttemptsTimesOrError) {
  ASSERT_TRUE(m_->AddFile("d", "/r/a.txt", "a.txt", 1700000000, 42, db::kPending));
  db::FileRecord rec = get("d", "/r/a.txt");
  EXPECT_EQ(rec.Domain, "d");
  EXPECT_EQ(rec.AbsolutePath, "/r/a.txt");
  EXPECT_EQ(rec.RelativePath, "a.txt");
  EXPECT_EQ(rec.Status, "PENDING");
  EXPECT_EQ(rec.LastModified, 1700000000);
  EXPECT_EQ(rec.Size, 42);
  EXPECT_EQ(rec.AttemptCount, 0);
  EXPECT_EQ(rec.LastAttempt, std::nullopt);
  EXPECT_EQ(rec.UploadedAt, std::nullopt);
  EXPECT_EQ(rec.LastError, "");
  // LastError reads as "" for both NULL and an empty string, so only the raw column shows that a
  // new row holds NULL.
  RawDb raw(path_);
  EXPECT_EQ(raw.One("SELECT COALESCE(last_error, 'NULL') FROM files_v2"), "NULL");
}

// One file's life: every status change counts an attempt; AddFile, MarkUploaded and
// UpdateFileTimes never do, and AddFile over an existing row keeps its history.
TEST_F(Records, AttemptsTimesAndErrorsThroughAFilesLife) {
  RawDb raw(path_);
  // Needs no WHERE because this test keeps a single row in the table. NULL is turned into the word
  // 'NULL' to tell it from ''.
  auto lastError = [&] { return raw.One("SELECT COALESCE(last_error, 'NULL') FROM files_v2"); };

  ASSERT_TRUE(m_->AddFile("d", "/r/a.txt", "a.txt", 100, 10, db::kPending));
  // Taken before the update as a lower bound, with a second reading afterwards as the upper one.
  // Clock values are whole seconds, so both comparisons must allow equality.
  int64_t t0 = Now();
  ASSERT_TRUE(m_->UpdateFileStatus("d", "/r/a.txt", db::kUploading, 101, 11, ""));
  db::FileRecord rec = get("d", "/r/a.txt");
  EXPECT_EQ(rec.Status, "UPLOADING");
  EXPECT_EQ(rec.AttemptCount, 1);
  EXPECT_EQ(rec.LastModified, 101);
  EXPECT_EQ(rec.Size, 11);
  ASSERT_TRUE(rec.LastAttempt);
  EXPECT_GE(*rec.LastAttempt, t0);
  EXPECT_LE(*rec.LastAttempt, Now());
  EXPECT_EQ(lastError(), "") << "an empty error text is stored as '', not NULL";

  // Sets a new relative path, time and size along with the status, but leaves the count at 1: the
  // attempt was already counted when the row went to UPLOADING.
  ASSERT_TRUE(m_->MarkUploaded("d", "/r/a.txt", "moved/a.txt", 102, 12));
  rec = get("d", "/r/a.txt");
  EXPECT_EQ(rec.Status, "UPLOADED");
  EXPECT_EQ(rec.RelativePath, "moved/a.txt");
  EXPECT_EQ(rec.LastModified, 102);
  EXPECT_EQ(rec.Size, 12);
  EXPECT_EQ(rec.AttemptCount, 1);
  ASSERT_TRUE(rec.UploadedAt);
  // A successful upload stamps both columns with the same time. The last test in the file relies
  // on this too.
  EXPECT_EQ(rec.UploadedAt, rec.LastAttempt);
  int64_t uploadedAt = *rec.UploadedAt;

  // Changed on disk: back to PENDING, keeping the earlier upload time.
  ASSERT_TRUE(m_->UpdateFileStatus("d", "/r/a.txt", db::kPending, 103, 13, ""));
  // Together with the change to PENDING just above and the failure below, this makes three more
  // status changes, so the count goes from 1 to 4. Going back to PENDING counts like the others.
  ASSERT_TRUE(m_->UpdateFileStatus("d", "/r/a.txt", db::kUploading, 103, 13, ""));
  ASSERT_TRUE(m_->UpdateFileStatus("d", "/r/a.txt", db::kFailed, 103, 13, "upload rejected"));
  rec = get("d", "/r/a.txt");
  EXPECT_EQ(rec.Status, "FAILED");
  EXPECT_EQ(rec.AttemptCount, 4);
  // None of the three status changes touched the time of the earlier upload.
  EXPECT_EQ(rec.UploadedAt, std::optional<int64_t>(uploadedAt));
  EXPECT_EQ(rec.LastError, "upload rejected");
  EXPECT_EQ(rec.RelativePath, "moved/a.txt") << "UpdateFileStatus leaves the relative path";

  // Found again by a later scan: only path, status, time and size are refreshed.
  db::FileRecord failed = rec;
  ASSERT_TRUE(m_->AddFile("d", "/r/a.txt", "b.txt", 104, 14, db::kPending));
  rec = get("d", "/r/a.txt");
  EXPECT_EQ(rec.RelativePath, "b.txt");
  EXPECT_EQ(rec.Status, "PENDING");
  EXPECT_EQ(rec.LastModified, 104);
  EXPECT_EQ(rec.Size, 14);
  EXPECT_EQ(rec.AttemptCount, 4);
  // Compared with the copy taken before AddFile, since the times come from the clock and cannot be
  // written as constants.
  EXPECT_EQ(rec.LastAttempt, failed.LastAttempt);
  EXPECT_EQ(rec.UploadedAt, failed.UploadedAt);
  EXPECT_EQ(rec.LastError, "upload rejected");

  // Refreshes time and size alone; the status, count and error text set earlier must survive.
  ASSERT_TRUE(m_->UpdateFileTimes("d", "/r/a.txt", 105, 15));
  rec = get("d", "/r/a.txt");
  EXPECT_EQ(rec.LastModified, 105);
  EXPECT_EQ(rec.Size, 15);
  EXPECT_EQ(rec.Status, "PENDING");
  EXPECT_EQ(rec.AttemptCount, 4);
  EXPECT_EQ(rec.LastError, "upload rejected");

  // The old "upload rejected" is still stored at this point, so this shows that success wipes it,
  // again without counting an attempt.
  ASSERT_TRUE(m_->MarkUploaded("d", "/r/a.txt", "b.txt", 105, 15));
  EXPECT_EQ(lastError(), "") << "success clears the error to '', not NULL";
  EXPECT_EQ(get("d", "/r/a.txt").AttemptCount, 4);
}

// Updating a key that is not there succeeds and changes no row. A caller therefore cannot learn
// from the result whether the row existed.
TEST_F(Records, UpdatesOfAMissingKeyCreateNothing) {
  ASSERT_TRUE(m_->AddFile("d", "/r/a.txt", "a.txt", 1, 1, db::kPending));
  ASSERT_TRUE(m_->UpdateFileStatus("d", "/r/missing", db::kFailed, 1, 1, "x"));
  ASSERT_TRUE(m_->MarkUploaded("d", "/r/missing", "missing", 1, 1));
  ASSERT_TRUE(m_->UpdateFileTimes("d", "/r/missing", 1, 1));
  ASSERT_TRUE(m_->UpdateFileStatus("D", "/r/a.txt", db::kFailed, 1, 1, "x"));  // other domain
  RawDb raw(path_);
  // Joins each row into one string, so a single comparison proves that no row was added and that
  // the existing one is still PENDING with 0 attempts.
  EXPECT_EQ(raw.Column("SELECT domain || ' ' || absolute_path || ' ' || status || ' ' || upload_attempt_count "
                       "FROM files_v2"),
            std::vector<std::string>{"d /r/a.txt PENDING 0"});
}

TEST_F(Records, MissingKeyIsErrFileNotFoundItself) {
  ASSERT_TRUE(m_->AddFile("d", "/r/a.txt", "a.txt", 1, 1, db::kPending));
  // Three near misses: another file name, the domain in another case, and the path in another
  // case.
  for (auto [domain, abs] : {std::pair{"d", "/r/b.txt"}, std::pair{"D", "/r/a.txt"}, std::pair{"d", "/r/A.txt"}}) {
    SCOPED_TRACE(std::string(domain) + " " + abs);
    auto r = m_->GetFileStatus(domain, abs);
    ASSERT_FALSE(r);
    // A missing key gives the plain error value without any added context, unlike a corrupt row,
    // whose message names the path and the column. Callers can thus tell "not cached" from "cannot
    // be read".
    EXPECT_TRUE(r.error().SameAs(db::ErrFileNotFound()));
    EXPECT_EQ(r.error().text(), "file not found in cache");
  }
}

// The lookup of many paths in one read gives, path by path, what GetFileStatus gives.
TEST_F(Records, ManyLookupsAnswerAsSingleOnes) {
  // The optional last argument is stored as LastModifiedNs; b.txt is added without it, so both
  // forms are compared below.
  ASSERT_TRUE(m_->AddFile("d", "/r/a.txt", "a.txt", 1, 10, db::kPending, 1000000123));
  ASSERT_TRUE(m_->AddFile("d", "/r/b.txt", "b.txt", 2, 20, db::kUploaded));
  ASSERT_TRUE(m_->UpdateFileStatus("d", "/r/b.txt", db::kFailed, 3, 30, "boom"));
  // SQLite keeps text that it cannot convert even in an integer column, so 'soon' gives a row that
  // exists but cannot be read as a record.
  RawDb(path_).Exec("INSERT INTO files_v2 (domain, absolute_path, relative_path, status, last_modified, size) "
                    "VALUES ('d', '/r/bad', 'bad', 'PENDING', 'soon', 1)");
  // Neither sorted nor unique: the answers must follow the order of the request, and the repeated
  // /r/a.txt must be answered both times.
  std::vector<std::string_view> paths = {"/r/b.txt", "/r/missing", "/r/a.txt", "/r/bad", "/r/a.txt"};
  auto many = m_->GetFileStatuses("d", paths);
  ASSERT_EQ(many.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    auto one = m_->GetFileStatus("d", std::string(paths[i]));
    // Each path has a result of its own, so the missing and the corrupt entry must not spoil their
    // neighbours.
    ASSERT_EQ(bool(many[i]), bool(one));
    if (!one) {
      EXPECT_EQ(many[i].error().text(), one.error().text());
      // Equal texts are not enough: a caller that tests for ErrFileNotFound must get the same
      // answer from both lookups.
      EXPECT_EQ(many[i].error().SameAs(db::ErrFileNotFound()), one.error().SameAs(db::ErrFileNotFound()));
      continue;
    }
    EXPECT_EQ(many[i]->AbsolutePath, one->AbsolutePath);
    EXPECT_EQ(many[i]->RelativePath, one->RelativePath);
    EXPECT_EQ(many[i]->Status, one->Status);
    EXPECT_EQ(many[i]->LastModified, one->LastModified);
    EXPECT_EQ(many[i]->Size, one->Size);
    EXPECT_EQ(many[i]->AttemptCount, one->AttemptCount);
    EXPECT_EQ(many[i]->LastError, one->LastError);
    EXPECT_EQ(many[i]->LastModifiedNs, one->LastModifiedNs);
  }
  // The loop only compares the two lookups with each other; this ties index 2, /r/a.txt, to the
  // value that was stored.
  EXPECT_EQ(many[2]->LastModifiedNs, std::optional<int64_t>(1000000123));
  ASSERT_TRUE(m_->AddFile("d", "/r/c.txt", "c.txt", 1, 1, db::kPending)) << "no read stays open";
}

// The second AddFile must create a row of its own. If case were ignored, it would overwrite the
// first and both sizes would read 2.
TEST_F(Records, DomainsAndPathsAreComparedByteForByte) {
  ASSERT_TRUE(m_->AddFile("Alpha", "/r/a.txt", "a.txt", 1, 1, db::kPending));
  ASSERT_TRUE(m_->AddFile("alpha", "/r/a.txt", "a.txt", 2, 2, db::kUploaded));
  EXPECT_EQ(get("Alpha", "/r/a.txt").Size, 1);
  EXPECT_EQ(get("alpha", "/r/a.txt").Size, 2);
}

TEST_F(Records, StoredTimesReadBackAsTheyAre) {
  ASSERT_TRUE(m_->AddFile("d", "/r/a.txt", "a.txt", 1, 1, db::kPending));
  // Plants an attempt at the epoch and negative times, which must come back as present values and
  // not as "no time".
  RawDb(path_).Exec("UPDATE files_v2 SET last_attempt_time = 0, uploaded_at = -5, last_modified = -1");
  db::FileRecord rec = get("d", "/r/a.txt");
  EXPECT_EQ(rec.LastAttempt, std::optional<int64_t>(0)) << "0 is the epoch, not the zero time";
  EXPECT_EQ(rec.UploadedAt, std::optional<int64_t>(-5));
  EXPECT_EQ(rec.LastModified, -1);
}

TEST_F(Records, CorruptValuesAreReportedNotGuessed) {
  ASSERT_TRUE(m_->AddFile("d", "/r/a.txt", "a.txt", 1, 1, db::kPending));
  // Text in a numeric column must fail the whole lookup, with the path and column named, rather
  // than read as 0.
  RawDb(path_).Exec("UPDATE files_v2 SET size = 'many'");
  auto r = m_->GetFileStatus("d", "/r/a.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to read cache entry for /r/a.txt: column size: not an integer");
}

TEST_F(Records, ClosedManagerRefusesOperations) {
  // The first Close ends the Manager's use; later operations return an error that names the file
  // by its relative path.
  ASSERT_TRUE(m_->Close());
  ASSERT_TRUE(m_->Close()) << "a second Close does nothing";
  auto r = m_->AddFile("d", "/r/a.txt", "a.txt", 1, 1, db::kPending);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to record a.txt: database is closed");
}

// Many upload threads write their own rows at once, each on a connection of its own
// opened at the same moment; every write must land.
TEST_F(Records, HundredConcurrentWritersAllLand) {
  // Gives 100 * 10 = 1000 rows, the total expected at the end.
  constexpr int kThreads = 100, kFilesPerThread = 10;
  // Holds every thread until all 100 have arrived, so that their first calls, and the connections
  // these need, come at the same moment.
  std::latch start(kThreads);
  // One list per thread, so threads can append without a lock. They are read only after all
  // threads have been joined.
  std::vector<std::string> errors[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while threads run. Everything else is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int f = 0; f < kFilesPerThread; ++f) {
        std::string rel = "t" + std::to_string(t) + "/f" + std::to_string(f);
        std::string abs = "/r/" + rel;
        // A braced list is evaluated left to right, so the five calls run in this order, and all
        // of them finish before the first result is looked at. Three are status updates, which
        // gives the attempt count of 3 expected below.
        for (auto r : {m_->AddFile("d", abs, rel, f, t, db::kPending),
                       m_->UpdateFileStatus("d", abs, db::kUploading, f, t, ""),
                       m_->UpdateFileStatus("d", abs, db::kFailed, f, t, "boom"),
                       m_->UpdateFileStatus("d", abs, db::kUploading, f, t, ""),
                       m_->MarkUploaded("d", abs, rel, f, t)}) {
          if (!r) errors[t].push_back(r.error().text());
        }
        auto rec = m_->GetFileStatus("d", abs);
        if (!rec) errors[t].push_back(rec.error().text());
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], std::vector<std::string>{}) << "thread " << t;

  RawDb raw(path_);
  // Checks the final state of all rows in one count: three attempts, the "boom" error cleared by
  // the upload, and both times equal. A lost or half-applied write would leave the count below
  // 1000.
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM files_v2 WHERE status = 'UPLOADED' AND upload_attempt_count = 3 "
                    "AND last_error = '' AND uploaded_at = last_attempt_time"),
            kThreads * kFilesPerThread);
}

}  // namespace
