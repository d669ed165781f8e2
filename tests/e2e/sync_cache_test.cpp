// What the cache holds while and after uploads run: a run killed at any point leaves rows
// that a commit per change could have left and that the next run completes; status sees a
// running sync's progress; a result that cannot be recorded fails its file.
#include <chrono>
#include <map>
#include <sstream>
#include <regex>
#include <set>
#include <thread>

#include "e2e/sync_e2e.h"
#include "support/rawdb.h"

#include <nlohmann/json.hpp>

namespace {

using synctest::HasLine;
using synctest::Home;
using synctest::LogLines;
using synctest::Row;
using synctest::WriteFiles;
using testsupport::DevServer;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Killed at several points of a run with slow answers: every row is PENDING (not started, or
// marked ahead), UPLOADING (started, outcome unknown) or UPLOADED with the server holding the
// file; no file reached the server while its row did not say it may be stored; the file is sound. The next run then
// uploads exactly the files not recorded as uploaded, and every row ends UPLOADED.
TEST(SyncCacheE2E, KilledAtAnyPointTheNextRunCompletes) {
  struct KillPoint {
    const char* name;
    const char* linePrefix;  // kill after the `count`-th log line starting with this
    int count;
  };
  const KillPoint points[] = {
      {"before any answer", "Total files to process/upload:", 1},
      {"after three uploads", "Successfully uploaded ", 3},
      {"after eleven results", "Progress: ", 11},
  };
  for (const KillPoint& kp : points) {
    SCOPED_TRACE(kp.name);
    Home home;
    TempDir dir;
    const std::vector<std::string> names = WriteFiles(dir, 16);
    DevServer slow({"--delay-ms", "300"});
    {
      synctest::Spawned run(testsupport::CliPath(),
                            {"sync", dir.path(), "-d", synctest::kDomain, "-c", "3", "--upload-url",
                             slow.uploadURL()},
                            home.Options());
      int seen = 0;
      ASSERT_TRUE(run.ReadUntil([&](const std::string& l) { return l.starts_with(kp.linePrefix) && ++seen == kp.count; }))
          << run.err();
      run.Kill();
      EXPECT_EQ(run.Wait(), 128 + SIGKILL);
    }
    EXPECT_EQ(testsupport::RawDb(home.cachePath()).One("PRAGMA integrity_check"), "ok");

    std::set<std::string> recordedUploaded;
    {
      auto m = home.OpenCache();
      ASSERT_TRUE(m);
      for (const auto& f : names) {
        SCOPED_TRACE(f);
        db::FileRecord row = Row(*m, dir / f);
        bool onServer = ::access(synctest::Stored(slow, f).c_str(), F_OK) == 0;
        if (row.Status == db::kPending) {
          EXPECT_EQ(row.AttemptCount, 0);
          // Its mark, made ahead, was on disk before its body went out.
          if (onServer) {
            EXPECT_TRUE(row.MaybeStored) << "sent while its row did not say it may be stored";
          }
        } else if (row.Status == db::kUploading) {
          EXPECT_EQ(row.AttemptCount, 1);
        } else {
          ASSERT_EQ(row.Status, db::kUploaded);
          EXPECT_EQ(row.AttemptCount, 1);
          EXPECT_EQ(row.LastError, "");
          ASSERT_TRUE(onServer) << "recorded as uploaded, not on the server";
          EXPECT_EQ(ReadFile(synctest::Stored(slow, f)), ReadFile(dir / f));
          recordedUploaded.insert(f);
        }
      }
    }

    DevServer server;
    auto r = home.Sync(server, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = LogLines(r.err);
    auto m = home.OpenCache();
    ASSERT_TRUE(m);
    for (const auto& f : names) {
      SCOPED_TRACE(f);
      db::FileRecord row = Row(*m, dir / f);
      EXPECT_EQ(row.Status, db::kUploaded);
      bool resent = ::access(synctest::Stored(server, f).c_str(), F_OK) == 0;
      EXPECT_EQ(resent, !recordedUploaded.count(f));
      if (resent) {
        EXPECT_EQ(ReadFile(synctest::Stored(server, f)), ReadFile(dir / f));
      } else {
        EXPECT_TRUE(HasLine(lines, "File " + f + " already uploaded and unchanged. Skipping."));
      }
    }
    EXPECT_EQ(testsupport::RawDb(home.cachePath()).One("PRAGMA integrity_check"), "ok");
  }
}

// A status run while a sync is under way reads the cache without disturbing it, and finds
// an upload the sync logged a second ago recorded already.
TEST(SyncCacheE2E, StatusDuringASyncSeesItsProgress) {
  Home home;
  TempDir dir;
  WriteFiles(dir, 8);
  DevServer slow({"--delay-ms", "700"});
  synctest::Spawned run(testsupport::CliPath(),
                        {"sync", dir.path(), "-d", synctest::kDomain, "-c", "2", "--upload-url", slow.uploadURL()},
                        home.Options());
  ASSERT_TRUE(run.ReadUntil([](const std::string& l) { return l.starts_with("Successfully uploaded "); })) << run.err();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto st = testsupport::RunCli({"status", "-d", synctest::kDomain}, home.Options());
  ASSERT_EQ(st.status, 0) << st.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(st.out, m, std::regex(R"(UPLOADED +(\d+) files)"))) << st.out;
  EXPECT_GE(std::stoi(m[1]), 1) << st.out;
  run.ReadUntil([](const std::string&) { return false; });  // the rest of the log, to its end
  EXPECT_EQ(run.Wait(), 0) << run.err();
  EXPECT_TRUE(HasLine(LogLines(run.err()), "Upload process finished. Successful: 8, Failed: 0.")) << run.err();
}

// The cache refuses to record one file as uploaded: that file fails with the message of a
// success that could not be recorded, the others are recorded, and the run fails.
TEST(SyncCacheE2E, UploadThatCannotBeRecordedFailsItsFile) {
  Home home;
  TempDir dir;
  const std::vector<std::string> names = WriteFiles(dir, 6);
  DevServer server;
  // A first run over an empty folder creates the cache, so a trigger can be planted in it.
  TempDir empty;
  ASSERT_EQ(home.Sync(server, empty.path()).status, 0);
  testsupport::RawDb(home.cachePath())
      .Exec("CREATE TRIGGER refuse BEFORE UPDATE ON files_v2 WHEN NEW.status = 'UPLOADED' AND "
            "NEW.relative_path = 'f03.txt' BEGIN SELECT RAISE(ABORT, 'no space left'); END");
  auto r = home.Sync(server, dir.path(), {"--json"});
  EXPECT_EQ(r.status, 1);
  auto lines = LogLines(r.err);
  EXPECT_TRUE(HasLine(lines, "Failed to upload f03.txt: file f03.txt uploaded but recording it failed: "
                             "failed to record upload of f03.txt: no space left"))
      << r.err;
  EXPECT_TRUE(HasLine(lines, "Upload process finished. Successful: 5, Failed: 1.")) << r.err;
  EXPECT_NE(r.err.find("Error: 1 files failed to upload. Check logs for details"), std::string::npos) << r.err;
  // In the JSON lines too every file has one outcome; the lost record is said apart, and the
  // summary counts it as failed.
  std::map<std::string, int> outcomes;
  std::vector<nlohmann::json> events;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) events.push_back(nlohmann::json::parse(line));
  for (const auto& e : events) {
    if (e["event"] == "uploaded" || e["event"] == "failed") ++outcomes[e["path"]];
    if (e["event"] == "unrecorded") {
      EXPECT_EQ(e["path"], "f03.txt");
    }
  }
  EXPECT_EQ(outcomes.size(), names.size()) << r.out;
  for (const auto& [path, n] : outcomes) EXPECT_EQ(n, 1) << path;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "summary");
  EXPECT_EQ(events.back()["uploaded"], 5);
  EXPECT_EQ(events.back()["failed"], 1);
  auto m = home.OpenCache();
  ASSERT_TRUE(m);
  for (const auto& f : names) {
    SCOPED_TRACE(f);
    EXPECT_EQ(Row(*m, dir / f).Status, f == "f03.txt" ? db::kUploading : db::kUploaded);
  }
}

}  // namespace
