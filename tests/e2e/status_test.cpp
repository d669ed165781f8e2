// The status report: the binary run over a seeded cache with exact times.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

using testsupport::ProcessResult;
using testsupport::RunCli;
using testsupport::TempDir;

// 2024-05-01T10:00:00Z and a few moments around it.
constexpr int64_t kT0 = 1714557600;

// One cache row to seed. An attempt or uploaded without a value is stored as SQL NULL, which is
// how a file never tried or never uploaded looks. The times are Unix seconds, written as offsets
// from kT0, so kT0 - 10 shows as 09:59:50Z.
struct Row {
  std::string domain, abs, rel, status;
  int64_t size = 0;
  std::string error;
  std::optional<int64_t> attempt, uploaded;
};

// gtest builds a fresh fixture for each test, so no rows carry over between tests. Rows given to
// seed() land in the default cache, which status() reads unless the test passes --cache.
class StatusTest : public ::testing::Test {
 protected:
  std::string configPath() const { return tmp_ / "cfg/config.json"; }
  // The default cache lies next to the configuration file.
  std::string cachePath() const { return tmp_ / "cfg/kelvane-cli.cache"; }

  ProcessResult status(std::vector<std::string> args, const std::string& tz = "UTC") {
    // The configuration path and the subcommand go in front, so the caller's options follow
    // "status" on the command line. args is a copy, and the caller's vector stays as it was.
    args.insert(args.begin(), {"--config", configPath(), "status"});
    testsupport::ProcessOptions opts;
    opts.env["TZ"] = tz;
    opts.env["HOME"] = tmp_.path();
    return RunCli(args, opts);
  }

  // Rows go in through the cache's own operations; the times are then set exactly.
  void seed(const std::vector<Row>& rows) {
    testsupport::WriteFile(cachePath() + ".keep", "");  // creates the folder
    auto handle = db::OpenHandle(cachePath());
    ASSERT_TRUE(handle) << handle.error().text();
    auto mgr = db::NewManager(std::move(*handle));
    ASSERT_TRUE(mgr) << mgr.error().text();
    // First pass: the cache creates each row itself, so columns that Row doesn't carry, such as
    // the attempt count, get the values real operations give them. The modification time is the
    // same for all rows, kT0 - 100000.
    for (const Row& r : rows) {
      auto added = (*mgr)->AddFile(r.domain, r.abs, r.rel, kT0 - 100000, r.size, db::kPending);
      ASSERT_TRUE(added) << added.error().text();
      // Stays at its default, which counts as success, for a PENDING row without an error: AddFile
      // alone already leaves such a row as wanted.
      base::Result<void> done;
      if (r.status == db::kUploaded) {
        done = (*mgr)->MarkUploaded(r.domain, r.abs, r.rel, kT0 - 100000, r.size);
      } else if (r.status != db::kPending || !r.error.empty()) {
        done = (*mgr)->UpdateFileStatus(r.domain, r.abs, r.status, kT0 - 100000, r.size, r.error);
      }
      ASSERT_TRUE(done) << done.error().text();
    }
    // The manager is closed before the raw connection opens, so the second pass works on a
    // database nobody else holds.
    ASSERT_TRUE((*mgr)->Close());

    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(cachePath().c_str(), &conn), SQLITE_OK);
    for (const Row& r : rows) {
      sqlite3_stmt* st = nullptr;
      // The placeholders are numbered from 1, left to right: three new values, then the two key
      // columns. The key must match what AddFile got, because an UPDATE that matches no row also
      // ends in SQLITE_DONE.
      ASSERT_EQ(sqlite3_prepare_v2(conn,
                                   "UPDATE files_v2 SET last_attempt_time = ?, uploaded_at = ?, status = ? "
                                   "WHERE domain = ? AND absolute_path = ?",
                                   -1, &st, nullptr),
                SQLITE_OK)
          << sqlite3_errmsg(conn);
      if (r.attempt) sqlite3_bind_int64(st, 1, *r.attempt); else sqlite3_bind_null(st, 1);
      if (r.uploaded) sqlite3_bind_int64(st, 2, *r.uploaded); else sqlite3_bind_null(st, 2);
      sqlite3_bind_text(st, 3, r.status.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 4, r.domain.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 5, r.abs.c_str(), -1, SQLITE_TRANSIENT);
      // EXPECT rather than ASSERT, so that a failed step still reaches the finalize below;
      // sqlite3_close refuses to close a connection with an open statement.
      EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(conn);
      sqlite3_finalize(st);
    }
    sqlite3_close(conn);
  }

  // Two domains, rows of the empty domain (left by an import of the old layout), every
  // status, times that order the listing, and error texts on rows of several statuses.
  void seedTwoDomains() {
    // Sizes are picked for their totals and rounding. The alpha.org uploads add up to 1536 +
    // 1048575 + 1 = 1050112 bytes, shown as 1.0 MB, while 1048575 alone is one byte short of a
    // megabyte and shows as 1024.0 KB. The LL suffix is needed because 5 << 30 doesn't fit an int.
    // b.txt goes in before a.txt with the same time, so a listing in insertion order would fail.
    seed({
        {"", "/old/a.txt", "old/a.txt", db::kUploaded, 100, "", kT0 - 50, kT0 - 50},
        {"alpha.org", "/d/b.txt", "b.txt", db::kUploaded, 1536, "", kT0, kT0},
        {"alpha.org", "/d/a.txt", "a.txt", db::kUploaded, 1048575, "", kT0, kT0},
        {"alpha.org", "/d/sub/late.txt", "sub/late.txt", db::kUploaded, 1, "", kT0 + 7, kT0 + 7},
        {"alpha.org", "/d/f1.txt", "f1.txt", db::kFailed, 512,
         "upload rejected with status 409: {\"detail\":\"file already exists\"}", kT0 - 10, std::nullopt},
        {"alpha.org", "/d/f2.txt", "f2.txt", db::kFailed, 10, "", kT0 - 20, std::nullopt},
        {"alpha.org", "/d/new.txt", "new.txt", db::kPending, 0, "", std::nullopt, std::nullopt},
        {"alpha.org", "/d/changed.txt", "changed.txt", db::kPending, 2048, "stale error", kT0 - 30, kT0 - 40},
        {"beta.org", "/e/big.bin", "big.bin", db::kUploaded, 5LL << 30, "", kT0 + 1, kT0 + 1},
    });
  }

  TempDir tmp_;
};

TEST_F(StatusTest, MissingCacheIsCreatedAndReportsNothing) {
  // Neither folder above the cache exists yet, so the run has to create them along with the file.
  // The filter adds no heading of its own when there is nothing to report.
  std::string cache = tmp_ / "elsewhere/deeper/my.cache";
  ProcessResult r = status({"--cache", cache, "--filter", "FAILED"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Nothing recorded in " + cache + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(testsupport::Exists(cache));

  // Now the file exists and holds no rows: the same report.
  r = status({"--cache", cache});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Nothing recorded in " + cache + "\n");
}

TEST_F(StatusTest, CacheThatCannotBeOpenedStopsTheReport) {
  std::string cache = tmp_ / "garbage.cache";
  // Long enough to be read as a database header, but with the wrong content. SQLite opens files
  // lazily, so the error appears at the first read, that of the schema version, and before the
  // "Cache:" line is printed.
  testsupport::WriteFile(cache, std::string(200, 'x'));
  ProcessResult r = status({"--cache", cache});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: failed to initialize cache: failed to initialize cache: reading schema version: "
            "file is not a database\n");
}

TEST_F(StatusTest, SummaryGroupsPerDomain) {
  seedTwoDomains();
  ProcessResult r = status({});
  EXPECT_EQ(r.status, 0) << r.err;
  // Domains and, within them, statuses come in alphabetical order. The empty domain sorts first
  // and has no heading line, so its counts stand directly under the blank line.
  EXPECT_EQ(r.out,
            "Cache: " + cachePath() + "\n"
            "\n"
            "    UPLOADED        1 files       100 B\n"
            "  alpha.org\n"
            "    FAILED          2 files       522 B\n"
            "    PENDING         2 files      2.0 KB\n"
            "    UPLOADED        3 files      1.0 MB\n"
            "\n"
            "  beta.org\n"
            "    UPLOADED        1 files      5.0 GB\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(StatusTest, DomainLimitsTheReport) {
  seedTwoDomains();
  // The totals are limited as well as any listing: neither alpha.org nor the empty domain may
  // appear.
  ProcessResult r = status({"-d", "beta.org"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Cache: " + cachePath() + "\n\n  beta.org\n    UPLOADED        1 files      5.0 GB\n");

  // The domain is taken exactly as typed.
  r = status({"-d", "Beta.org", "--filter", "UPLOADED"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Nothing recorded in " + cachePath() + "\n");
}

TEST_F(StatusTest, ListsMostRecentFirstWithErrorsOnlyForFailedRows) {
  seedTwoDomains();
  // The same for all cases below, since --filter narrows the listing and leaves the totals alone.
  const std::string summary =
      "Cache: " + cachePath() + "\n\n"
      "  alpha.org\n"
      "    FAILED          2 files       522 B\n"
      "    PENDING         2 files      2.0 KB\n"
      "    UPLOADED        3 files      1.0 MB\n";
  // With --limit 0 all matching rows are listed and the heading drops its "(most recent N)" part;
  // without --limit, N is 20. FAILED rows have no upload time and are dated by their last attempt.
  // f2.txt has an empty error, so no line follows it.
  struct Case {
    std::vector<std::string> args;
    std::string list;
  } cases[] = {
      {{"--filter", "UPLOADED", "--limit", "0"},
       "\n  UPLOADED files\n"
       "    2024-05-01T10:00:07Z     1 B        sub/late.txt\n"
       "    2024-05-01T10:00:00Z     1024.0 KB  a.txt\n"
       "    2024-05-01T10:00:00Z     1.5 KB     b.txt\n"},
      {{"--filter", "UPLOADED", "--limit", "2"},
       "\n  UPLOADED files (most recent 2)\n"
       "    2024-05-01T10:00:07Z     1 B        sub/late.txt\n"
       "    2024-05-01T10:00:00Z     1024.0 KB  a.txt\n"},
      {{"--filter", "FAILED"},
       "\n  FAILED files (most recent 20)\n"
       "    2024-05-01T09:59:50Z     512 B      f1.txt\n"
       "        upload rejected with status 409: {\"detail\":\"file already exists\"}\n"
       "    2024-05-01T09:59:40Z     10 B       f2.txt\n"},
      // An earlier upload time wins over a later attempt; a row never tried shows "-".
      {{"--filter", "PENDING"},
       "\n  PENDING files (most recent 20)\n"
       "    2024-05-01T09:59:20Z     2.0 KB     changed.txt\n"
       "    -                        0 B        new.txt\n"},
      // Statuses are recorded in upper case and compared exactly.
      {{"--filter", "failed"}, "\n  failed files (most recent 20)\n"},
  };
  for (const Case& c : cases) {
    // Names the case by its filter and limit, such as "UPLOADED 2"; the cases without --limit have
    // just two arguments, hence the size check.
    SCOPED_TRACE(c.args[1] + " " + (c.args.size() > 2 ? c.args[3] : ""));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-d", "alpha.org"});
    ProcessResult r = status(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, summary + c.list);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(StatusTest, TimesAreShownInTheLocalZone) {
  seed({{"z.org", "/z/a", "a", db::kUploaded, 1, "", kT0 + 56, kT0 + 56}});
  struct Case {
    const char* tz;
    const char* time;
  } cases[] = {
      {"UTC", "2024-05-01T10:00:56Z"},
      {"Etc/GMT-2", "2024-05-01T12:00:56+02:00"},
      {"Etc/GMT+5", "2024-05-01T05:00:56-05:00"},
      {"Asia/Kolkata", "2024-05-01T15:30:56+05:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ProcessResult r = status({"--filter", "UPLOADED"}, c.tz);
    EXPECT_EQ(r.status, 0) << r.err;
    // A time with an offset is wider than its field and pushes the rest of the line along.
    std::string field = c.time;
    // The UTC form has 20 characters and is padded to 24. The forms with an offset have 25, and an
    // unconditional resize would cut off their last digit.
    if (field.size() < 24) field.resize(24, ' ');
    EXPECT_NE(r.out.find("\n    " + field + " 1 B        a\n"), std::string::npos) << r.out;
  }
}

TEST_F(StatusTest, JsonReportHasTheGroupsAndTheListingInUTC) {
  seedTwoDomains();
  // The zone of the process must not matter: JSON times are UTC.
  ProcessResult r = status({"--json"}, "Etc/GMT-2");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The whole report is one line of JSON ended by a newline, so a reader can take it line by line.
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  auto doc = nlohmann::json::parse(r.out);
  // Compared as values, so key order and spacing don't matter, but an extra key would fail:
  // without --filter there is no "filter", "limit" or "files". The cache path is pasted in as it
  // is and must hold nothing that JSON escapes.
  EXPECT_EQ(doc, nlohmann::json::parse(R"({"cache":")" + cachePath() + R"(","domains":[
      {"domain":"","statuses":[{"status":"UPLOADED","files":1,"bytes":100}]},
      {"domain":"alpha.org","statuses":[{"status":"FAILED","files":2,"bytes":522},
                                        {"status":"PENDING","files":2,"bytes":2048},
                                        {"status":"UPLOADED","files":3,"bytes":1050112}]},
      {"domain":"beta.org","statuses":[{"status":"UPLOADED","files":1,"bytes":5368709120}]}]})"));

  r = status({"--json", "-d", "alpha.org", "--filter", "FAILED", "--limit", "1"}, "Etc/GMT-2");
  EXPECT_EQ(r.status, 0) << r.err;
  doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["domains"].size(), 1u);
  EXPECT_EQ(doc["filter"], "FAILED");
  EXPECT_EQ(doc["limit"], 1);
  ASSERT_EQ(doc["files"].size(), 1u);
  // f1.txt is the newer of the two failed rows, so the limit of 1 keeps it. "modified" is kT0 -
  // 100000, which is 27 h 46 min 40 s before kT0, and the one attempt comes from the single
  // UpdateFileStatus call in seed().
  EXPECT_EQ(doc["files"][0], nlohmann::json::parse(R"({"domain":"alpha.org","path":"f1.txt",
      "absolute_path":"/d/f1.txt","status":"FAILED","size":512,"modified":"2024-04-30T06:13:20Z",
      "uploaded_at":null,"last_attempt":"2024-05-01T09:59:50Z","attempts":1,
      "last_error":"upload rejected with status 409: {\"detail\":\"file already exists\"}"})"));

  r = status({"--json", "-d", "alpha.org", "--filter", "PENDING"});
  EXPECT_EQ(r.status, 0) << r.err;
  doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc["files"].size(), 2u);
  // changed.txt comes first, with its upload time kT0 - 40. new.txt was never tried, so it sorts
  // last and its time is null rather than "-".
  EXPECT_EQ(doc["files"][0]["uploaded_at"], "2024-05-01T09:59:20Z");
  EXPECT_EQ(doc["files"][1]["last_attempt"], nullptr);
}

TEST_F(StatusTest, JsonReportOfAnEmptyCacheAndOfAnUndecodableName) {
  // This run also creates the cache that seed() fills below. With no rows, the filter, the default
  // limit and an empty file list are still reported.
  ProcessResult r = status({"--json", "--filter", "FAILED"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out),
            nlohmann::json::parse(R"({"cache":")" + cachePath() + R"(","domains":[],"filter":"FAILED","limit":20,"files":[]})"));

  seed({{"z.org", "/z/bad\xff.txt", "bad\xff.txt", db::kFailed, 3, "boom", kT0, std::nullopt}});
  r = status({"--json", "--filter", "FAILED"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc["files"].size(), 1u);
  // The byte 0xff can't occur in UTF-8, so the readable name gets U+FFFD (ef bf bd) in its place,
  // and the *_bytes fields carry the exact name in base64. In the literals the hex escapes end at
  // the dot, which is no hex digit.
  EXPECT_EQ(doc["files"][0]["path"], "bad\xef\xbf\xbd.txt");
  EXPECT_EQ(doc["files"][0]["path_bytes"], "YmFk/y50eHQ=");
  EXPECT_EQ(doc["files"][0]["absolute_path_bytes"], "L3ovYmFk/y50eHQ=");
}

}  // namespace
