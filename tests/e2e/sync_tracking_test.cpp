// A sync run must never lose track of a file the service may hold: an interrupt or a kill in
// the pause before a retry, an answer lost while the service then stays away, a rewrite that
// the file's time cannot show, marks made ahead of the uploads, and the run stopping when the
// cache can no longer record (full, removed) or the service refuses the token.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "e2e/sync_e2e.h"
#include "support/rawdb.h"
#include "support/scripted_server.h"

namespace {

using synctest::CountPrefix;
using synctest::Eventually;
using synctest::HasLine;
using synctest::Home;
using synctest::LogLines;
using synctest::Row;
using synctest::Spawned;
using synctest::WriteFiles;
using testsupport::DevServer;
using testsupport::ReadFile;
using testsupport::Reply;
using testsupport::ScriptedAnswer;
using testsupport::ScriptedServer;
using testsupport::TempDir;
using testsupport::WriteFile;
using namespace std::chrono_literals;

// The status of a row as another process reads it; "" while there is none.
std::string StatusOf(const Home& home, const std::string& abs) {
  auto m = home.OpenCache();
  if (!m) return "";
  auto r = m->GetFileStatus(synctest::kDomain, abs);
  return r ? r->Status : "";
}

// Puts `content` where the service keeps the alias, as if an earlier upload had stored it.
void PlantStored(const DevServer& server, const std::string& alias, const std::string& content) {
  std::filesystem::create_directories(server.root() + "/" + synctest::kDomain);
  WriteFile(synctest::Stored(server, alias), content);
}

std::vector<std::string> SyncArgs(const std::string& dir, const std::string& url, const std::string& concurrency) {
  return {"sync", dir, "-d", synctest::kDomain, "-c", concurrency, "--upload-url", url};
}

// The service stores the body and then drops the connection instead of answering. Whatever
// ends the run in the pause before attempt 2 (each signal), or when the service stays away for
// the remaining attempts, the row keeps that the file may be stored, and the next plain run
// replaces the stored copy instead of failing on a conflict.
TEST(SyncTrackingE2E, LostAnswerIsRememberedThroughRetryPausesInterruptsAndOutages) {
  struct Case {
    const char* name;
    int signal;  // 0: no signal; the service goes away after the first request
  };
  const Case cases[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGKILL", SIGKILL},
                        {"outage", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    TempDir dir;
    WriteFile(dir / "a.txt", "stored but never answered");
    const std::string abs = dir / "a.txt";
    {
      auto srv = std::make_unique<ScriptedServer>();
      ScriptedAnswer drop;
      drop.dropAnswer = true;
      srv->SetDefault(drop);
      Spawned run(testsupport::CliPath(), SyncArgs(dir.path(), srv->URL("/v1/upload"), "1"), home.Options());
      // The first attempt has failed and been recorded: the run is in the pause before the next.
      ASSERT_TRUE(Eventually([&] { return StatusOf(home, abs) == db::kFailed; })) << run.err();
      if (c.signal != 0) {
        run.Signal(c.signal);
        run.Wait();
      } else {
        srv.reset();  // connections refused from now on
        EXPECT_EQ(run.Wait(), 1);
        run.ReadUntil([](const std::string&) { return false; });
        EXPECT_TRUE(HasLine(LogLines(run.err()), "Upload process finished. Successful: 0, Failed: 1.")) << run.err();
      }
    }
    {
      auto m = home.OpenCache();
      ASSERT_TRUE(m);
      auto row = Row(*m, abs);
      // Signalled in the pause the row says FAILED; should the signal come late, in the next
      // attempt, it says UPLOADING or PENDING: the mark must hold either way.
      if (c.signal == 0) {
        EXPECT_EQ(row.Status, db::kFailed);
      }
      EXPECT_NE(row.Status, db::kUploaded);
      EXPECT_TRUE(row.MaybeStored);
    }
    DevServer server;
    PlantStored(server, "a.txt", "stored but never answered");
    auto r = home.Sync(server, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = LogLines(r.err);
    EXPECT_EQ(CountPrefix(lines, "Replacing a.txt"), 1u) << r.err;
    EXPECT_TRUE(HasLine(lines, "Upload process finished. Successful: 1, Failed: 0.")) << r.err;
    auto m = home.OpenCache();
    ASSERT_TRUE(m);
    auto row = Row(*m, abs);
    EXPECT_EQ(row.Status, db::kUploaded);
    EXPECT_FALSE(row.MaybeStored);
  }
}

// A file the tool never sent stays a conflict: only files that may have been stored are
// replaced.
TEST(SyncTrackingE2E, ConflictOnAFileNeverSentStaysAFailure) {
  Home home;
  TempDir dir;
  WriteFile(dir / "a.txt", "mine");
  DevServer server;
  PlantStored(server, "a.txt", "somebody else's");
  auto r = home.Sync(server, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(CountPrefix(LogLines(r.err), "Replacing "), 0u) << r.err;
  EXPECT_EQ(ReadFile(synctest::Stored(server, "a.txt")), "somebody else's");
  auto m = home.OpenCache();
  ASSERT_TRUE(m);
  EXPECT_FALSE(Row(*m, dir / "a.txt").MaybeStored);
  // Nor does a second run take it for its own.
  r = home.Sync(server, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFile(synctest::Stored(server, "a.txt")), "somebody else's");
}

// A file read while its time could still be the same after a rewrite (here: a time ahead of
// the clock) is sent again by the next run, replacing the stored copy; a file at rest is not.
TEST(SyncTrackingE2E, RacilyCleanFileIsSentAgainAsAReplacement) {
  Home home;
  TempDir dir;
  WriteFile(dir / "racy.txt", "first");
  WriteFile(dir / "rest.txt", "at rest");
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A time in the near future stands for one within the tick of the file system's clock.
  struct timespec racy[2] = {{now.tv_sec + 30, 123456789}, {now.tv_sec + 30, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "racy.txt").c_str(), racy, 0), 0);
  struct timespec old[2] = {{now.tv_sec - 3600, 5}, {now.tv_sec - 3600, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "rest.txt").c_str(), old, 0), 0);

  DevServer server;
  auto r = home.Sync(server, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  {
    auto m = home.OpenCache();
    ASSERT_TRUE(m);
    auto row = Row(*m, dir / "racy.txt");
    EXPECT_EQ(row.Status, db::kUploaded);
    EXPECT_TRUE(row.MaybeStored);
    EXPECT_FALSE(Row(*m, dir / "rest.txt").MaybeStored);
  }
  // Rewritten within the same tick: same size, same time to the nanosecond.
  WriteFile(dir / "racy.txt", "again");
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "racy.txt").c_str(), racy, 0), 0);

  r = home.Sync(server, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = LogLines(r.err);
  EXPECT_TRUE(HasLine(lines, "File rest.txt already uploaded and unchanged. Skipping.")) << r.err;
  EXPECT_EQ(CountPrefix(lines, "Replacing racy.txt"), 1u) << r.err;
  EXPECT_EQ(ReadFile(synctest::Stored(server, "racy.txt")), "again");
}

// The cache stops recording once the uploads run (a full disk, as SQLite words it): no upload
// starts, every file stays as the scan left it, and one message names the cache and the cause.
TEST(SyncTrackingE2E, CacheThatCannotRecordStopsTheRun) {
  Home home;
  TempDir dir;
  const int n = 200;
  WriteFiles(dir, n);
  ASSERT_TRUE(home.OpenCache());  // the cache exists, empty
  {
    testsupport::RawDb raw(home.cachePath());
    // Rows are added at the scan; every change after it fails.
    raw.Exec("CREATE TRIGGER full BEFORE UPDATE ON files_v2 BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  }
  DevServer server;
  auto r = home.Sync(server, dir.path(), {"-c", "4"});
  EXPECT_EQ(r.status, 1);
  auto lines = LogLines(r.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("Error: uploads stopped: the cache " + home.cachePath() + " cannot record uploads: ", 0), 0u)
      << lines.back();
  EXPECT_NE(lines.back().find("database or disk is full"), std::string::npos) << lines.back();
  EXPECT_EQ(CountPrefix(lines, "Uploading "), 0u) << r.err;
  EXPECT_FALSE(std::filesystem::exists(server.root() + "/" + synctest::kDomain));
  auto m = home.OpenCache();
  ASSERT_TRUE(m);
  auto pending = m->ListByStatus(synctest::kDomain, db::kPending, 0);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), static_cast<size_t>(n));
}

// The cache file is removed while the run goes on: what it records would be lost, so the run
// stops and says so instead of reporting success.
TEST(SyncTrackingE2E, CacheRemovedDuringTheRunStopsIt) {
  Home home;
  TempDir dir;
  const int n = 40;
  WriteFiles(dir, n);
  DevServer slow({"--delay-ms", "150"});
  Spawned run(testsupport::CliPath(), SyncArgs(dir.path(), slow.uploadURL(), "2"), home.Options());
  ASSERT_TRUE(run.ReadUntil([](const std::string& l) { return l.rfind("Successfully uploaded ", 0) == 0; }))
      << run.err();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(home.cachePath() + suffix);
  EXPECT_EQ(run.Wait(), 1);
  run.ReadUntil([](const std::string&) { return false; });
  auto lines = LogLines(run.err());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Error: uploads stopped: the cache file " + home.cachePath() + " was removed while in use")
      << run.err();
  EXPECT_FALSE(HasLine(lines, "Upload process finished. Successful: " + std::to_string(n) + ", Failed: 0."));
}

// After the service refuses the token no new upload starts; a 403 that does not speak of the
// token is one file's failure.
TEST(SyncTrackingE2E, RefusedTokenStopsTheRun) {
  struct Case {
    int code;
    const char* reason;
    const char* body;
    bool stops;
  };
  const Case cases[] = {{401, "Unauthorized", "", true},
                        {403, "Forbidden", "{\"detail\": \"Invalid token.\"}", true},
                        {403, "Forbidden", "{\"detail\": \"uploads to this folder are not allowed\"}", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.body);
    Home home;
    TempDir dir;
    const int n = 10;
    std::vector<std::string> names = WriteFiles(dir, n);
    ScriptedServer srv;
    srv.Push({Reply(201, "Created"), Reply(201, "Created"), Reply(201, "Created")});
    srv.SetDefault(Reply(c.code, c.reason, c.body));
    auto r = testsupport::RunCli(SyncArgs(dir.path(), srv.URL("/v1/upload"), "1"), home.Options());
    EXPECT_EQ(r.status, 1);
    auto lines = LogLines(r.err);
    ASSERT_FALSE(lines.empty());
    auto m = home.OpenCache();
    ASSERT_TRUE(m);
    if (c.stops) {
      EXPECT_EQ(srv.Requests().size(), 4u);
      EXPECT_EQ(lines.back(),
                "Error: uploads stopped: the service refused the access token for team-archive; store a new one "
                "with: kelvane-cli login --domain team-archive");
      EXPECT_TRUE(HasLine(lines, "Stopped: 3 uploaded, 1 failed, 6 not started.")) << r.err;
      for (int i = 4; i < n; ++i) {
        auto row = Row(*m, dir / names[static_cast<size_t>(i)]);
        EXPECT_EQ(row.Status, db::kPending) << names[static_cast<size_t>(i)];
        EXPECT_FALSE(row.MaybeStored) << names[static_cast<size_t>(i)];
      }
    } else {
      EXPECT_EQ(srv.Requests().size(), static_cast<size_t>(n));
      EXPECT_EQ(lines.back(), "Error: 7 files failed to upload. Check logs for details");
    }
  }
}

// Marks are made ahead of the uploads: killed with uploads in flight, the run leaves at most
// the window's files (twice the concurrency) beyond those in flight taken as possibly stored,
// and the next run replaces only the copies that really arrived.
TEST(SyncTrackingE2E, MarksAheadAreBoundedAndCauseNoFalseConflict) {
  Home home;
  TempDir dir;
  const int n = 20;
  std::vector<std::string> names = WriteFiles(dir, n);
  // Only the two uploads of the run that is killed are held back: the run after it need not wait.
  DevServer slow({"--delay-ms", "3000", "--delay-first", "2"});
  {
    Spawned run(testsupport::CliPath(), SyncArgs(dir.path(), slow.uploadURL(), "2"), home.Options());
    ASSERT_TRUE(Eventually([&] {
      auto m = home.OpenCache();
      auto rows = m ? m->ListByStatus(synctest::kDomain, db::kUploading, 0) : base::Result<std::vector<db::FileRecord>>();
      return rows && rows->size() == 2;
    }));
    // Both bodies are stored; the answers are held back.
    ASSERT_TRUE(Eventually([&] {
      size_t stored = 0;
      for (const auto& f : names) stored += std::filesystem::exists(synctest::Stored(slow, f));
      return stored == 2;
    }));
    run.Kill();
    EXPECT_EQ(run.Wait(), 128 + SIGKILL);
  }
  {
    auto m = home.OpenCache();
    ASSERT_TRUE(m);
    size_t marked = 0;
    for (const auto& f : names) marked += Row(*m, dir / f).MaybeStored;
    EXPECT_GE(marked, 2u);
    EXPECT_LE(marked, 2u + 4u);
  }
  auto r = home.Sync(slow, dir.path(), {"-c", "10"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = LogLines(r.err);
  EXPECT_EQ(CountPrefix(lines, "Replacing "), 2u) << r.err;
  EXPECT_TRUE(HasLine(lines, "Upload process finished. Successful: 20, Failed: 0.")) << r.err;
}

}  // namespace
