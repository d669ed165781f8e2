/*
 * Checks the two reading queries of a cache Manager, the per-domain summary and the listing by
 * status, against a real database file in a temp dir. The fixture has two ways into that one file:
 * the Manager adds rows, and a raw connection then plants upload and attempt times of the test's
 * choosing. Where order matters, results are flattened to strings or paths, so that a single
 * vector comparison checks content and order together.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/strings.h"
#include "db/database.h"
#include "rawdb.h"
#include "support/tempdir.h"

namespace {

using dbtest::RawDb;

// GoogleTest builds a new fixture object for each test, so rows seeded by one test never show up
// in another.
class Queries : public ::testing::Test {
 protected:
  // Opening the Manager creates the files_v2 table that row() updates through raw_, so no raw
  // statement may run before this. A fatal failure here makes GoogleTest skip the test body, which
  // is why the tests use m_ without a null check.
  void SetUp() override {
    auto m = dbtest::Open(path_);
    ASSERT_TRUE(m) << m.error().text();
    m_ = std::move(*m);
  }
  // Adds a row and sets its two times directly (-1 = NULL).
  void row(const std::string& domain, const std::string& rel, const char* status, int64_t size, int64_t uploadedAt,
           int64_t lastAttempt) {
    // The absolute path is derived from rel ("b1" becomes "/r/b1"), so rel must be unique within a
    // domain or the second call overwrites the first row.
    std::string abs = "/r/" + rel;
    // A fatal assertion in a helper leaves only the helper: the test records the failure and goes
    // on without this row's times.
    ASSERT_TRUE(m_->AddFile(domain, abs, rel, 1, size, status));
    // Any negative time becomes NULL, while 0 stays a real time, the epoch. The ordering test
    // needs both.
    auto val = [](int64_t v) { return v < 0 ? std::string("NULL") : std::to_string(v); };
    // Values are pasted into the SQL unescaped, so domain and rel must not contain a single quote.
    raw_.Exec("UPDATE files_v2 SET uploaded_at = " + val(uploadedAt) + ", last_attempt_time = " + val(lastAttempt) +
              " WHERE domain = '" + domain + "' AND absolute_path = '" + abs + "'");
  }
  // One string per group, as "domain status count bytes": two beta uploads of 7 and 0 bytes read
  // "beta UPLOADED 2 7".
  static std::vector<std::string> summaries(const std::vector<db::Summary>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) {
      out.push_back(s.Domain + " " + s.Status + " " + std::to_string(s.Count) + " " + std::to_string(s.TotalBytes));
    }
    return out;
  }
  static std::vector<std::string> rels(const std::vector<db::FileRecord>& v) {
    std::vector<std::string> out;
    for (const auto& r : v) out.push_back(r.RelativePath);
    return out;
  }

  // Declaration order matters: path_ is built from dir_, and raw_ from path_. Destruction runs in
  // reverse, so both users of the file go before its folder does.
  testsupport::TempDir dir_;
  std::string path_ = dir_ / "c.cache";
  std::unique_ptr<db::Manager> m_;
  RawDb raw_{path_};
};

TEST_F(Queries, SummaryGroupsByDomainAndStatusInByteOrder) {
  auto empty = m_->SummaryByDomain("");
  ASSERT_TRUE(empty) << empty.error().text();
  // A cache without rows is a success with no groups, not an error.
  EXPECT_TRUE(empty->empty());

  // Inserted out of order on purpose, so the sorted result must come from the query. The zero-byte
  // b3 still counts as a file.
  row("beta", "b1", db::kUploading, 5, -1, -1);
  row("beta", "b2", db::kUploaded, 7, -1, -1);
  row("beta", "b3", db::kUploaded, 0, -1, -1);
  row("alpha", "a1", db::kPending, 100, -1, -1);
  row("alpha", "a2", db::kFailed, 1, -1, -1);
  row("Zeta", "z1", db::kPending, 3, -1, -1);

  // An empty domain selects all domains. Byte order puts "Zeta" before "alpha", since 'Z' is 0x5A
  // and 'a' is 0x61; within a domain the status text decides.
  struct Case {
    std::string domain;
    std::vector<std::string> want;
  } cases[] = {
      {"",
       {"Zeta PENDING 1 3", "alpha FAILED 1 1", "alpha PENDING 1 100", "beta UPLOADED 2 7", "beta UPLOADING 1 5"}},
      {"beta", {"beta UPLOADED 2 7", "beta UPLOADING 1 5"}},
      {"zeta", {}},  // not trimmed, not folded
      {" beta", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("domain=" + c.domain);
    auto got = m_->SummaryByDomain(c.domain);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(summaries(*got), c.want);
  }
}

// Byte totals past 2^63 (a corrupt size, or simply many huge files) must not stop the report
// of every other group: such a total reads as the largest value, the others stay exact.
TEST_F(Queries, SummaryTotalsThatOverflowAreClamped) {
  // The UPLOADED sizes add up to about 1.5 times kMax and must read as kMax. The PENDING ones give
  // (2^52 - 1) + 1 = 4503599627370496, a large total that must stay exact.
  constexpr int64_t kMax = INT64_MAX;
  row("big", "u1", db::kUploaded, kMax, -1, -1);
  row("big", "u2", db::kUploaded, kMax / 2 + 10, -1, -1);
  row("big", "p1", db::kPending, (int64_t{1} << 52) - 1, -1, -1);
  row("big", "p2", db::kPending, 1, -1, -1);
  row("small", "s1", db::kUploaded, 3, -1, -1);
  row("small", "s2", db::kUploaded, 4, -1, -1);
  auto got = m_->SummaryByDomain("");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(summaries(*got), (std::vector<std::string>{"big PENDING 2 4503599627370496",
                                                       "big UPLOADED 2 9223372036854775807", "small UPLOADED 2 7"}));
}

// The sort key is the upload time if there is one, else the attempt time, newest first, with ties
// broken by path. Rows with neither time come last, even after "epoch", whose key is 0: NULL is
// not treated as zero.
TEST_F(Queries, ListOrdersByLatestUploadOrAttemptThenPath) {
  row("d", "never-b", db::kPending, 1, -1, -1);
  row("d", "never-a", db::kPending, 1, -1, -1);
  row("d", "up-300", db::kUploaded, 1, 300, 300);
  row("d", "up-200-tried-400", db::kUploaded, 1, 200, 400);  // sorts by its upload time
  row("d", "failed-250", db::kFailed, 1, -1, 250);          // sorts by its attempt time
  row("d", "same-b", db::kUploaded, 1, 100, 100);
  row("d", "same-a", db::kUploaded, 1, 100, 100);
  row("d", "epoch", db::kFailed, 1, -1, 0);
  row("other", "elsewhere", db::kUploaded, 1, 999, 999);

  // Empty domain or status means no filter, and a limit of 0 or below means no limit. Filters
  // match exactly, so "failed" and "D" find nothing.
  struct Case {
    std::string domain, status;
    int64_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"d", "", 0,
       {"up-300", "failed-250", "up-200-tried-400", "same-a", "same-b", "epoch", "never-a", "never-b"}},
      {"", "UPLOADED", 0, {"elsewhere", "up-300", "up-200-tried-400", "same-a", "same-b"}},
      {"d", "UPLOADED", 2, {"up-300", "up-200-tried-400"}},
      {"d", "FAILED", -1, {"failed-250", "epoch"}},
      {"d", "failed", 0, {}},
      {"D", "", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("domain=" + c.domain + " status=" + c.status + " limit=" + std::to_string(c.limit));
    auto got = m_->ListByStatus(c.domain, c.status, c.limit);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(rels(*got), c.want);
  }
}

TEST_F(Queries, ListReturnsWholeRecords) {
  ASSERT_TRUE(m_->AddFile("d", "/r/a", "a", 11, 22, db::kPending));
  // Gives "a" an attempt time. "b" has no time at all, so "a" is listed first and the indexes
  // below are fixed.
  ASSERT_TRUE(m_->UpdateFileStatus("d", "/r/a", db::kFailed, 12, 23, "boom"));
  ASSERT_TRUE(m_->AddFile("d", "/r/b", "b", 13, 24, db::kPending));
  auto got = m_->ListByStatus("d", "", 0);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  const db::FileRecord& a = (*got)[0];
  EXPECT_EQ(a.Domain, "d");
  EXPECT_EQ(a.AbsolutePath, "/r/a");
  EXPECT_EQ(a.RelativePath, "a");
  EXPECT_EQ(a.Status, "FAILED");
  EXPECT_EQ(a.LastModified, 12);
  EXPECT_EQ(a.Size, 23);
  EXPECT_EQ(a.AttemptCount, 1);
  // The attempt time comes from the clock, so only its presence is checked.
  EXPECT_TRUE(a.LastAttempt);
  EXPECT_EQ(a.UploadedAt, std::nullopt);
  EXPECT_EQ(a.LastError, "boom");
  const db::FileRecord& b = (*got)[1];
  EXPECT_EQ(b.LastAttempt, std::nullopt);
  EXPECT_EQ(b.LastError, "");
}

TEST_F(Queries, LimitKeepsTheMostRecent) {
  // Times run from 1000 for f00 to 1024 for f24, so the newest row has the highest number.
  for (int i = 0; i < 25; ++i) row("d", base::Sprintf("f%02d", i), db::kUploaded, 1, 1000 + i, 1000 + i);
  std::vector<std::string> newest;
  for (int i = 24; i >= 0; --i) newest.push_back(base::Sprintf("f%02d", i));

  for (int64_t limit : {20, 0, -3, 25, 100}) {
    SCOPED_TRACE(limit);
    auto got = m_->ListByStatus("d", db::kUploaded, limit);
    ASSERT_TRUE(got) << got.error().text();
    // Expected length: 20 gives 20; 0 and -3 mean unlimited and give 25; 25 and 100 give all 25
    // rows.
    size_t n = limit > 0 && limit < 25 ? static_cast<size_t>(limit) : 25u;
    EXPECT_EQ(rels(*got), std::vector<std::string>(newest.begin(), newest.begin() + static_cast<long>(n)));
  }
}

// The listing is handed over row by row; the reader's own failure ends it and is the result.
TEST_F(Queries, ForEachStopsAtTheFirstErrorOfItsReader) {
  // Times fall from 100 to 96, so f0 is the newest and is handed over first.
  for (int i = 0; i < 5; ++i) row("d", base::Sprintf("f%d", i), db::kUploaded, 1, 100 - i, 100 - i);
  std::vector<std::string> seen;
  const base::Error full("output is full");
  auto r = m_->ForEachByStatus("d", db::kUploaded, 0, [&](const db::FileRecord& rec) -> base::Result<void> {
    seen.push_back(rec.RelativePath);
    // Fails on the second record, so f2 must never reach the reader.
    if (seen.size() == 2) return full;
    return base::Ok();
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(full));
  EXPECT_EQ(seen, (std::vector<std::string>{"f0", "f1"}));
  // The connection was given back: the cache is usable at once.
  auto again = m_->ListByStatus("d", db::kUploaded, 0);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->size(), 5u);
}

}  // namespace

