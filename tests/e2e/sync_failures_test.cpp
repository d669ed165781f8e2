// Sync runs that do not go well: refused and failing uploads, a run killed or interrupted half
// way, a cache that cannot be used, and many uploads at once on one cache.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "db/pool.h"
#include "e2e/sync_e2e.h"
#include "support/rawdb.h"

namespace {

using synctest::CountPrefix;
using synctest::HasLine;
using synctest::Home;
using synctest::LogLines;
using synctest::Row;
using synctest::WriteFiles;
using testsupport::DevServer;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

/// Every value 1..n appears in exactly one progress line, and nothing else does.
void ExpectProgressOnce(const std::vector<std::string>& lines, int n) {
  // Slot 0 stays unused, so a progress value indexes its counter directly.
  std::vector<int> seen(static_cast<size_t>(n) + 1, 0);
  // For n = 7 the tail is "/7 files processed.", so a line with any other total fails the check
  // below.
  const std::string tail = "/" + std::to_string(n) + " files processed.";
  for (const auto& l : lines) {
    if (l.rfind("Progress: ", 0) != 0) continue;
    // The size test comes first because the subtraction would wrap around on a line shorter than
    // the tail. A failing ASSERT returns from this helper alone; the calling test goes on, marked
    // as failed.
    ASSERT_TRUE(l.size() > tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) << l;
    // "Progress: " is 10 characters long and std::stoi stops at the slash: "Progress: 3/7 files
    // processed." gives 3.
    int v = std::stoi(l.substr(10));
    // The value is checked before it serves as an index. 0 or n + 1 must fail here, not touch a
    // wrong slot or memory past the vector.
    ASSERT_TRUE(v >= 1 && v <= n) << l;
    ++seen[static_cast<size_t>(v)];
  }
  // A skipped value shows up as 0 and a repeated one as 2 or more. The order of the lines is not
  // checked, since uploads running side by side may finish in any order.
  for (int v = 1; v <= n; ++v) EXPECT_EQ(seen[static_cast<size_t>(v)], 1) << "progress value " << v;
}

// One run meets three outcomes: a 503 that is retried until the run gives up, a 409 that is final
// at the first answer, and plain success. The log, the exit status and the cache rows must agree
// on them.
TEST(SyncFailuresE2E, RefusedAndFailingFilesAreCountedAndRecorded) {
  Home home;
  // "dup" covers both dup1.txt and dup2.txt, so two scripted rules produce three failures among
  // the seven files.
  DevServer server({"--status-for", "busy=503", "--status-for", "dup=409"});
  TempDir dir;
  for (const char* f : {"busy.txt", "dup1.txt", "dup2.txt", "ok1.txt", "ok2.txt", "ok3.txt", "ok4.txt"}) {
    WriteFile(dir / f, f);
  }
  auto r = home.Sync(server, dir.path(), {"-c", "3"});
  EXPECT_EQ(r.status, 1);
  auto lines = LogLines(r.err);
  EXPECT_TRUE(HasLine(lines, "Upload process finished. Successful: 4, Failed: 3.")) << r.err;
  EXPECT_EQ(lines.back(), "Error: 3 files failed to upload. Check logs for details");
  ExpectProgressOnce(lines, 7);
  // The log wraps the server's answer in the number of attempts and the file name. The cache row,
  // checked further down, keeps the bare "status 503 ..." part.
  EXPECT_TRUE(HasLine(lines, "Failed to upload busy.txt: gave up after 3 attempts: upload of busy.txt failed with "
                             "status 503 Service Unavailable: scripted status 503"))
      << r.err;
  // A 409 is reported without "gave up after": it is not retried. The hint about --overwrite
  // belongs to the log line and is absent from the stored LastError.
  for (const char* f : {"dup1.txt", "dup2.txt"}) {
    EXPECT_TRUE(HasLine(lines, std::string("Failed to upload ") + f +
                                   ": upload rejected with status 409: status 409 Conflict: scripted status 409 "
                                   "(the file already exists on the server; re-run with --overwrite to replace it)"))
        << f;
  }

  auto m = home.OpenCache();
  ASSERT_TRUE(m);
  struct Want {
    const char* file;
    const char* status;
    const char* lastError;
    int64_t attempts;
  };
  // The expected counts fit two per failed try and one per successful upload: busy.txt fails 3
  // times for 6, each dup file once for 2, each ok file ends at 1. A change in when the cache
  // counts an attempt shows up here first.
  for (const Want& w : std::vector<Want>{
           {"busy.txt", db::kFailed, "status 503 Service Unavailable: scripted status 503", 6},
           {"dup1.txt", db::kFailed, "status 409 Conflict: scripted status 409", 2},
           {"dup2.txt", db::kFailed, "status 409 Conflict: scripted status 409", 2},
           {"ok1.txt", db::kUploaded, "", 1},
           {"ok4.txt", db::kUploaded, "", 1},
       }) {
    // Names the file in the failure output, as the checks below are shared by all rows of the
    // table.
    SCOPED_TRACE(w.file);
    auto row = Row(*m, dir / w.file);
    EXPECT_EQ(row.Status, w.status);
    EXPECT_EQ(row.LastError, w.lastError);
    EXPECT_EQ(row.AttemptCount, w.attempts);
  }
}

TEST(SyncFailuresE2E, KilledRunIsFinishedByTheNextOne) {
  Home home;
  TempDir dir;
  // The log lines expected below spell this number out as 12, so they have to change along with
  // it.
  const int n = 12;
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    names.push_back(base::Sprintf("f%02d.txt", i));
    // Sizes run from 100 to 111 bytes, all different, so a cache row or stored file mixed up with
    // another one fails the comparisons at the end.
    WriteFile(dir / names.back(), std::string(static_cast<size_t>(100 + i), 'x'));
  }
  {
    // Slow answers keep four uploads in flight long enough to kill the run among them.
    DevServer slow({"--delay-ms", "1500"});
    // Spawned leaves the run going in the background, which the kill needs; home.Sync hands back a
    // finished result.
    synctest::Spawned run(testsupport::CliPath(),
                          {"sync", dir.path(), "-d", synctest::kDomain, "-c", "4", "--upload-url",
                           slow.url() + "/v1/upload"},
                          home.Options());
    // The total is logged once the queue is known. Waiting for it means the cache exists before
    // the test opens it, and that the files already have their rows when the kill comes.
    ASSERT_TRUE(run.ReadUntil([](const std::string& l) { return l == "Total files to process/upload: 12"; }))
        << run.err();
    auto m = home.OpenCache();
    ASSERT_TRUE(m);
    size_t uploading = 0;
    // Polls up to 500 times with 10 ms pauses, about 5 seconds, and stops as soon as four rows are
    // seen. The 1500 ms answer delay is what keeps those four rows in UPLOADING long enough to be
    // caught.
    for (int tries = 0; tries < 500 && uploading < 4; ++tries) {
      auto rows = m->ListByStatus(synctest::kDomain, db::kUploading, 100);
      ASSERT_TRUE(rows) << rows.error().text();
      uploading = rows->size();
      if (uploading < 4) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Four is the -c value: each upload slot holds one file, and none has had its answer yet.
    ASSERT_EQ(uploading, 4u);
    // SIGKILL cannot be caught, so the run has no chance to reset its rows. They stay UPLOADING,
    // which is the state the next run has to cope with.
    run.Kill();
    EXPECT_EQ(run.Wait(), 128 + SIGKILL);
  }

  // A new server without a delay takes the second run. The cache carries over because the same
  // Home is used.
  DevServer server;
  auto r = home.Sync(server, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = LogLines(r.err);
  // A "File " line reports a file the cache already knows. Twelve of them, of which four say
  // UPLOADING, show that the killed run had recorded its whole queue and not just the files it had
  // started.
  EXPECT_EQ(CountPrefix(lines, "File "), static_cast<size_t>(n)) << "every file had a row left from the killed run";
  size_t requeued = 0;
  for (const auto& f : names) {
    if (HasLine(lines, "File " + f + " has status UPLOADING. Adding to upload queue.")) ++requeued;
  }
  EXPECT_EQ(requeued, 4u) << r.err;
  EXPECT_TRUE(HasLine(lines, "Upload process finished. Successful: 12, Failed: 0."));

  auto m = home.OpenCache();
  ASSERT_TRUE(m);
  for (const auto& f : names) {
    SCOPED_TRACE(f);
    auto row = Row(*m, dir / f);
    // The disk is the reference for the row: the size in bytes, and the modification time in whole
    // seconds, since only tv_sec is compared.
    struct stat st {};
    ASSERT_EQ(::stat((dir / f).c_str(), &st), 0);
    EXPECT_EQ(row.Status, db::kUploaded);
    EXPECT_EQ(row.RelativePath, f);
    EXPECT_EQ(row.Size, st.st_size);
    EXPECT_EQ(row.LastModified, st.st_mtim.tv_sec);
    EXPECT_EQ(ReadFile(synctest::Stored(server, f)), ReadFile(dir / f));
  }
}

// Waits until `n` rows of the cache say UPLOADING.
void WaitForUploading(const Home& home, size_t n) {
  auto m = home.OpenCache();
  ASSERT_TRUE(m);
  size_t uploading = 0;
  // Gives up after 1000 polls with 10 ms pauses, about 10 seconds. The query is capped at 100
  // rows, so n must not exceed that.
  for (int tries = 0; tries < 1000 && uploading < n; ++tries) {
    auto rows = m->ListByStatus(synctest::kDomain, db::kUploading, 100);
    ASSERT_TRUE(rows) << rows.error().text();
    uploading = rows->size();
    if (uploading < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Demands exactly n: more rows than expected end the loop too, but fail here.
  ASSERT_EQ(uploading, n);
}

// Files in flight when a run ends without their answer were stored by the service all the same;
// the next run, without --overwrite, replaces them instead of failing on a conflict.
TEST(SyncFailuresE2E, InterruptedOrKilledRunLeavesNoFalseConflicts) {
  // Each pass builds its own home, directory and server, so the SIGKILL pass does not see rows or
  // stored files of the SIGINT pass.
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "SIGKILL" : "SIGINT");
    Home home;
    TempDir dir;
    std::vector<std::string> names = WriteFiles(dir, 6);
    // The service stores each file, then holds its answer back: only for the two uploads of
    // the run that is stopped, so that the run after it need not wait.
    DevServer slow({"--delay-ms", "3000", "--delay-first", "2"});
    {
      // The interrupted run also writes its JSON events, whose summary carries the exit status.
      const std::string jsonOut = home / "events.jsonl";
      synctest::Spawned run(testsupport::CliPath(),
                            {"sync", dir.path(), "-d", synctest::kDomain, "-c", "2", "--upload-url", slow.uploadURL(),
                             "--json"},
                            home.Options(), jsonOut);
      ASSERT_TRUE(run.ReadUntil([](const std::string& l) { return l == "Total files to process/upload: 6"; }))
          << run.err();
      // A row turns UPLOADING before the service need have the body, so this wait alone is not
      // enough. The loop after it waits for the files themselves, because the test is about
      // uploads stored without an answer.
      WaitForUploading(home, 2);
      // Both bodies are out and stored: the service now only holds its answers back.
      size_t stored = 0;
      for (int tries = 0; tries < 1000 && stored < 2; ++tries) {
        stored = 0;
        for (const auto& f : names) {
          std::error_code ec;
          // With an error_code, file_size does not throw for a file that is not there yet; it
          // returns the largest uintmax_t, which matches no real size. The comparison adds 1 for a
          // complete file and 0 otherwise, so a half-written file is not counted.
          stored += std::filesystem::file_size(synctest::Stored(slow, f), ec) == std::filesystem::file_size(dir / f);
        }
        if (stored < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_EQ(stored, 2u);
      if (kill) {
        run.Kill();
        EXPECT_EQ(run.Wait(), 128 + SIGKILL);
      } else {
        // One SIGINT asks for an orderly stop. The status is 130, that is 128 + 2, but it comes
        // from the run's own exit, after it has logged its summary and reset its rows.
        run.Signal(SIGINT);
        EXPECT_EQ(run.Wait(), 130) << run.err();
        // A condition that is never met makes the call read on to the end of the output, so that
        // lines.back() below is truly the last line.
        run.ReadUntil([](const std::string&) { return false; });  // the rest of the log
        auto lines = LogLines(run.err());
        // The two uploads in flight count as not started, hence 6 and not 4.
        EXPECT_TRUE(HasLine(lines, "Interrupted: 0 uploaded, 0 failed, 6 not started.")) << run.err();
        EXPECT_EQ(lines.back(), "Error: interrupted");
        EXPECT_EQ(CountPrefix(lines, "Uploading "), 2u) << "no upload starts after the interrupt";
        auto m = home.OpenCache();
        ASSERT_TRUE(m);
        size_t interrupted = 0;
        for (const auto& f : names) {
          // All six rows go back to PENDING, but the two that were in flight also carry the error
          // "interrupted", which tells them apart from the four that were never sent.
          auto row = Row(*m, dir / f);
          EXPECT_EQ(row.Status, db::kPending) << f;
          interrupted += row.LastError == "interrupted";
        }
        EXPECT_EQ(interrupted, 2u);
        auto events = LogLines(ReadFile(jsonOut));
        ASSERT_FALSE(events.empty());
        // The summary has to be the last event, so the last line is parsed without a search.
        auto summary = nlohmann::json::parse(events.back());
        EXPECT_EQ(summary["event"], "summary");
        EXPECT_EQ(summary["exit_status"], 130) << events.back();
        EXPECT_EQ(summary["uploaded"], 0);
      }
    }
    // The same server is used again because it holds the two stored files that could cause a
    // conflict. Its two delayed answers are used up, so this run is quick.
    auto r = home.Sync(slow, dir.path(), {"-c", "6"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = LogLines(r.err);
    EXPECT_TRUE(HasLine(lines, "Upload process finished. Successful: 6, Failed: 0.")) << r.err;
    // Two "Replacing " lines match the two files that were in flight. The other four are not on
    // the server and go up as ordinary new files.
    EXPECT_EQ(CountPrefix(lines, "Replacing "), 2u) << r.err;
    auto m = home.OpenCache();
    ASSERT_TRUE(m);
    for (const auto& f : names) {
      EXPECT_EQ(Row(*m, dir / f).Status, db::kUploaded) << f;
      EXPECT_EQ(ReadFile(synctest::Stored(slow, f)), ReadFile(dir / f)) << f;
    }
  }
}

TEST(SyncFailuresE2E, SecondInterruptEndsTheRunAtOnce) {
  Home home;
  TempDir dir;
  WriteFiles(dir, 4);
  // Half a minute of delay makes sure that no answer ends the run before the signals do.
  DevServer slow({"--delay-ms", "30000"});
  synctest::Spawned run(testsupport::CliPath(),
                        {"sync", dir.path(), "-d", synctest::kDomain, "-c", "2", "--upload-url", slow.uploadURL()},
                        home.Options());
  ASSERT_TRUE(run.ReadUntil([](const std::string& l) { return l.rfind("Uploading ", 0) == 0; })) << run.err();
  // The first signal starts the orderly stop and the second, of another kind, cuts it short. Using
  // SIGTERM for the second lets the status show which one ended the run: 143 (128 + 15), not 130.
  run.Signal(SIGINT);
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 128 + SIGTERM) << run.err();
  // The rest of the log has to be read first; otherwise the missing "Interrupted: " could just
  // mean that it had not been read yet.
  run.ReadUntil([](const std::string&) { return false; });
  EXPECT_EQ(run.err().find("Interrupted: "), std::string::npos) << run.err();
}

TEST(SyncFailuresE2E, FilesTheCacheCouldNotCheckFailTheRun) {
  {
    SCOPED_TRACE("cache refuses some rows: the others still go");
    Home home;
    DevServer server;
    TempDir dir;
    WriteFile(dir / "good.txt", "g");
    WriteFile(dir / "refused.txt", "r");
    // The first run creates the files_v2 table that the trigger needs, and gives good.txt and
    // refused.txt their rows.
    ASSERT_EQ(home.Sync(server, dir.path(), {"--cache", home / "c.cache"}).status, 0);
    WriteFile(dir / "good2.txt", "g2");
    WriteFile(dir / "refused2.txt", "r2");
    // The trigger fires on inserts alone. refused.txt has its row already and is unchanged, so
    // refused2.txt is the one file the cache turns down, and the error at the end counts 1.
    testsupport::RawDb(home / "c.cache")
        .Exec("CREATE TRIGGER refuse BEFORE INSERT ON files_v2 WHEN NEW.relative_path LIKE 'refused%' "
              "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
    auto r = home.Sync(server, dir.path(), {"--cache", home / "c.cache"});
    EXPECT_EQ(r.status, 1);
    auto lines = LogLines(r.err);
    EXPECT_EQ(CountPrefix(lines, "Error adding file refused2.txt to cache: "), 1u) << r.err;
    // A file that could not be checked is not a failed upload: the summary says "Failed: 0" while
    // the run still exits with 1.
    EXPECT_TRUE(HasLine(lines, "Upload process finished. Successful: 1, Failed: 0.")) << r.err;
    EXPECT_EQ(ReadFile(synctest::Stored(server, "good2.txt")), "g2");
    int summary = synctest::IndexOf(lines, "Upload process finished. Successful: 1, Failed: 0.");
    int error = synctest::IndexOf(lines, "Error: 1 files could not be checked against the cache; see the log");
    // The error must come after the summary. A missing error line fails as well, since its index
    // of -1 is not greater than that of the summary.
    EXPECT_GT(error, summary) << r.err;
  }
  {
    SCOPED_TRACE("cache held locked by another connection");
    Home home;
    DevServer server;
    TempDir dir;
    WriteFile(dir / "new.txt", "n");
    const std::string cache = home / "locked.cache";
    // The cache is created from a separate directory, so new.txt has no row yet and the run under
    // test must write one.
    TempDir seed;
    WriteFile(seed / "x", "");
    ASSERT_EQ(home.Sync(server, seed.path(), {"--cache", cache}).status, 0);  // creates the cache
    testsupport::RawDb holder(cache);
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write, and
    // holds it until the ROLLBACK after the run.
    holder.Exec("BEGIN IMMEDIATE");
    // The run waits out the busy timeout for each write it tries; a short one keeps this quick.
    auto opts = home.Options();
    opts.env[db::kBusyTimeoutEnv] = "200";
    auto r = testsupport::RunCli({"sync", dir.path(), "-d", synctest::kDomain, "--upload-url",
                                  server.url() + "/v1/upload", "--cache", cache},
                                 opts);
    holder.Exec("ROLLBACK");
    EXPECT_EQ(r.status, 1);
    auto lines = LogLines(r.err);
    EXPECT_EQ(CountPrefix(lines, "Error adding file new.txt to cache: "), 1u) << r.err;
    // The only file could not be checked, so the queue is empty. This line alone would read like
    // success; the error line and status 1 correct that.
    EXPECT_TRUE(HasLine(lines, "No new or modified files to upload.")) << r.err;
    EXPECT_TRUE(HasLine(lines, "Error: 1 files could not be checked against the cache; see the log")) << r.err;
  }
}

// A scheduled sync that outlasts its interval: the second run of the same domain on the same
// cache is turned away at once and changes nothing, the first uploads every file once and no
// row ends FAILED. Another domain shares the cache meanwhile; a killed run leaves no lock.
TEST(SyncFailuresE2E, OverlappingRunsOfOneDomainOnOneCache) {
  Home home;
  // The config needs a token for both domains. Its keys use underscores where the domain names
  // have hyphens: team_archive serves team-archive.
  WriteFile(home.configPath(), std::string(R"({"tokens":{"team_archive":")") + synctest::kToken +
                                   R"(","other_team":")" + synctest::kToken + R"("}})");
  TempDir dir;
  const int n = 8;
  for (int i = 0; i < n; ++i) WriteFile(dir / base::Sprintf("f%02d.txt", i), std::string(10 + i, 'x'));
  // Eight files, two at a time, at 400 ms an answer take at least 1.6 seconds, which leaves room
  // to start the second run while the first is busy.
  DevServer slow({"--delay-ms", "400"});

  synctest::Spawned first(testsupport::CliPath(),
                          {"sync", dir.path(), "-d", synctest::kDomain, "-c", "2", "--upload-url", slow.uploadURL()},
                          home.Options());
  // Once an upload has started, the first run is past taking its lock, so the second run cannot
  // win the race for it.
  ASSERT_TRUE(first.ReadUntil([](const std::string& l) { return l.rfind("Uploading ", 0) == 0; })) << first.err();

  auto second = home.Sync(slow, dir.path());
  EXPECT_EQ(second.status, 1);
  // Comparing the whole error output, and not one line of it, shows that the refused run logged
  // nothing else. The pid must be that of the first run.
  EXPECT_EQ(second.err, "Error: another sync for team-archive is using " + home.cachePath() + " (pid " +
                            std::to_string(first.pid()) + "); wait for it or pass another --cache\n");

  auto other = testsupport::RunCli(
      {"sync", dir.path(), "-d", "other-team", "-c", "8", "--upload-url", slow.uploadURL()}, home.Options());
  EXPECT_EQ(other.status, 0) << other.err;

  ASSERT_TRUE(first.ReadUntil([&](const std::string& l) {
    return l == "Upload process finished. Successful: " + std::to_string(n) + ", Failed: 0.";
  })) << first.err();
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(CountPrefix(LogLines(first.err()), "Successfully uploaded "), static_cast<size_t>(n));

  auto m = home.OpenCache();
  ASSERT_TRUE(m);
  for (int i = 0; i < n; ++i) {
    const std::string f = base::Sprintf("f%02d.txt", i);
    SCOPED_TRACE(f);
    auto row = Row(*m, dir / f);
    EXPECT_EQ(row.Status, db::kUploaded);
    EXPECT_EQ(row.AttemptCount, 1) << "one attempt: the file went out once";
    // The same path has one row for each domain, so the other team's upload neither replaces nor
    // completes the first team's row.
    auto otherRow = m->GetFileStatus("other-team", dir / f);
    ASSERT_TRUE(otherRow) << otherRow.error().text();
    EXPECT_EQ(otherRow->Status, db::kUploaded);
  }
  // Drops the test's own cache handle before further runs use the same file.
  m.reset();

  // The lock goes with the process that held it, however that process ends.
  TempDir more;
  WriteFile(more / "g.txt", "g");
  {
    synctest::Spawned killed(testsupport::CliPath(),
                             {"sync", more.path(), "-d", synctest::kDomain, "--upload-url", slow.uploadURL()},
                             home.Options());
    ASSERT_TRUE(killed.ReadUntil([](const std::string& l) { return l.rfind("Uploading ", 0) == 0; }))
        << killed.err();
    killed.Kill();
    EXPECT_EQ(killed.Wait(), 128 + SIGKILL);
  }
  DevServer server;
  // Same home, domain and cache as the killed run: a lock left behind would turn this run away
  // with status 1.
  auto after = home.Sync(server, more.path());
  EXPECT_EQ(after.status, 0) << after.err;
}

TEST(SyncFailuresE2E, HundredUploadsAtOnceShareTheCache) {
  Home home;
  DevServer server;
  TempDir dir;
  const int n = 300;
  // i % 7 spreads the files over the folders d0 to d6, and each file holds its own number.
  for (int i = 0; i < n; ++i) WriteFile(dir / base::Sprintf("d%d/f%03d.txt", i % 7, i), std::to_string(i));
  auto r = home.Sync(server, dir.path(), {"-c", "100"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With 100 uploads updating one SQLite file, writers have to wait for each other; neither a lock
  // error nor a warning may reach the log.
  EXPECT_EQ(r.err.find("database is locked"), std::string::npos);
  EXPECT_EQ(r.err.find("warning:"), std::string::npos);
  auto lines = LogLines(r.err);
  EXPECT_TRUE(HasLine(lines, "Upload process finished. Successful: 300, Failed: 0."));
  ExpectProgressOnce(lines, n);
  auto m = home.OpenCache();
  ASSERT_TRUE(m);
  // The limit is well above 300, so surplus rows would show in the count and not be cut off.
  auto rows = m->ListByStatus(synctest::kDomain, db::kUploaded, 1000);
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(rows->size(), static_cast<size_t>(n));
  // Steps of 37 sample nine rows, 0 to 296. As 37 and 7 share no factor, the sample touches all
  // seven folders.
  for (int i = 0; i < n; i += 37) {
    auto row = Row(*m, dir / base::Sprintf("d%d/f%03d.txt", i % 7, i));
    EXPECT_EQ(row.Status, db::kUploaded);
    EXPECT_EQ(row.AttemptCount, 1);
  }
}

}  // namespace
