// The main job end to end: the built binary syncs a tree to the loopback storage server, and
// later runs upload only what is new, changed or not done.
#include "e2e/sync_e2e.h"

namespace {

using synctest::CountPrefix;
using synctest::HasLine;
using synctest::Home;
using synctest::IndexOf;
using synctest::LogLines;
using synctest::Row;
using synctest::Stored;
using testsupport::DevServer;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

struct Tree {
  TempDir dir;
  // The binary entry passes its length, 9 (three control bytes and the six of "binary"), because
  // the string would otherwise end at the leading NUL and come out empty.
  std::map<std::string, std::string> files{
      {"a.txt", "alpha"},
      {"b/c.txt", "see"},
      {"b/d/e.bin", std::string("\0\1\2binary", 9)},
      {"empty.txt", ""},
      {".hidden/conf.txt", "dot folders go too"},
  };
  Tree() {
    for (auto& [rel, content] : files) WriteFile(dir / rel, content);
  }
};

// The blocks share one home, server and tree, and each starts from what the block before it left,
// so their order matters: a.txt is uploaded, then fails, is replaced, and is sent once more by
// --rescan.
TEST(SyncE2E, RunsUploadOnlyWhatIsNewChangedOrForced) {
  Home home;
  // The server checks the token the tool sends (kept off the command lines, in a file).
  WriteFile(home / "server-tokens", std::string(synctest::kDomain) + "=" + synctest::kToken + "\n");
  DevServer server({"--token-file", home / "server-tokens"});
  Tree tree;
  // Taken from the map, here 5, so a file added to Tree adjusts the expected counts. The map keeps
  // the first contents: after a.txt is rewritten below, the last block compares names and counts
  // but no contents.
  const size_t n = tree.files.size();

  {
    SCOPED_TRACE("first run uploads every file under its relative path");
    auto r = home.Sync(server, tree.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = LogLines(r.err);
    EXPECT_TRUE(HasLine(lines, "Found " + std::to_string(n) + " files in " + tree.dir.path() + "."));
    EXPECT_TRUE(HasLine(lines, "Total files to process/upload: " + std::to_string(n)));
    EXPECT_EQ(CountPrefix(lines, "File "), 0u) << "new files get no line of their own";
    EXPECT_EQ(CountPrefix(lines, "Successfully uploaded "), n);
    EXPECT_TRUE(HasLine(lines, "Upload process finished. Successful: " + std::to_string(n) + ", Failed: 0."));
    for (auto& [rel, content] : tree.files) {
      SCOPED_TRACE(rel);
      EXPECT_EQ(ReadFile(Stored(server, rel)), content);
      EXPECT_TRUE(HasLine(lines, "Uploading " + rel + " (" + std::to_string(content.size()) + " bytes)..."));
    }
    auto m = home.OpenCache();
    ASSERT_TRUE(m);
    for (auto& [rel, content] : tree.files) {
      auto row = Row(*m, tree.dir / rel);
      EXPECT_EQ(row.Status, db::kUploaded) << rel;
      EXPECT_EQ(row.RelativePath, rel);
      EXPECT_EQ(row.Size, static_cast<int64_t>(content.size()));
      EXPECT_EQ(row.AttemptCount, 1);
    }
  }
  {
    SCOPED_TRACE("an unchanged tree uploads nothing");
    auto r = home.Sync(server, tree.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = LogLines(r.err);
    for (auto& [rel, content] : tree.files) {
      EXPECT_TRUE(HasLine(lines, "File " + rel + " already uploaded and unchanged. Skipping.")) << rel;
    }
    EXPECT_EQ(lines.back(), "No new or modified files to upload.");
    EXPECT_EQ(CountPrefix(lines, "Uploading "), 0u);
  }
  {
    SCOPED_TRACE("a touched file goes again and meets the stored copy");
    // Just the time changes; the content is still "alpha". That is enough to queue the file, and
    // without --overwrite the server answers 409 for the copy it already holds, hence the exit
    // status of 1.
    synctest::SetMtime(tree.dir / "a.txt", 1700000000);
    auto r = home.Sync(server, tree.dir.path());
    EXPECT_EQ(r.status, 1);
    auto lines = LogLines(r.err);
    EXPECT_TRUE(HasLine(lines, "File a.txt was uploaded but changed (or --rescan forced). Marking as PENDING."));
    EXPECT_TRUE(HasLine(lines, "Total files to process/upload: 1"));
    int failed = IndexOf(lines,
                         "Failed to upload a.txt: upload rejected with status 409: status 409 Conflict: "
                         "{\"detail\":\"file already exists\"} (the file already exists on the server; re-run "
                         "with --overwrite to replace it)");
    EXPECT_GE(failed, 0) << r.err;
    EXPECT_TRUE(HasLine(lines, "Upload process finished. Successful: 0, Failed: 1."));
    EXPECT_EQ(lines.back(), "Error: 1 files failed to upload. Check logs for details");
    auto m = home.OpenCache();
    ASSERT_TRUE(m);
    auto row = Row(*m, tree.dir / "a.txt");
    EXPECT_EQ(row.Status, db::kFailed);
    // The row keeps the middle part of the logged line, the server's status and body, without the
    // tool's lead-in and the --overwrite hint.
    EXPECT_EQ(row.LastError, "status 409 Conflict: {\"detail\":\"file already exists\"}");
    EXPECT_EQ(row.LastModified, 1700000000);
    // The count was 1 after the first run and the skipped run left it alone; the three status
    // changes of this run bring it to 2, 3 and 4.
    EXPECT_EQ(row.AttemptCount, 4) << "1 upload + re-marked PENDING + UPLOADING + FAILED";
  }
  {
    SCOPED_TRACE("the failed file is queued again and --overwrite replaces the stored copy");
    WriteFile(tree.dir / "a.txt", "alpha, second edition");
    auto r = home.Sync(server, tree.dir.path(), {"--overwrite"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = LogLines(r.err);
    // The rewrite also changed the size from 5 to 21 bytes, yet the line names the status: a
    // FAILED row is queued for that and not reported as changed.
    EXPECT_TRUE(HasLine(lines, "File a.txt has status FAILED. Adding to upload queue."));
    EXPECT_TRUE(HasLine(lines, "Successfully uploaded a.txt"));
    EXPECT_EQ(ReadFile(Stored(server, "a.txt")), "alpha, second edition");
    auto m = home.OpenCache();
    ASSERT_TRUE(m);
    auto row = Row(*m, tree.dir / "a.txt");
    EXPECT_EQ(row.Status, db::kUploaded);
    EXPECT_EQ(row.Size, 21);
    EXPECT_EQ(row.LastError, "");
  }
  {
    SCOPED_TRACE("--rescan re-marks every uploaded file");
    // --overwrite has to go with --rescan here, because each file already has a stored copy and
    // would meet the same 409 as the touched file did.
    auto r = home.Sync(server, tree.dir.path(), {"--rescan", "--overwrite"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = LogLines(r.err);
    EXPECT_EQ(CountPrefix(lines, "File "), n);
    for (auto& [rel, content] : tree.files) {
      EXPECT_TRUE(HasLine(lines, "File " + rel + " was uploaded but changed (or --rescan forced). Marking as PENDING."));
    }
    EXPECT_TRUE(HasLine(lines, "Upload process finished. Successful: " + std::to_string(n) + ", Failed: 0."));
  }
}

// A rewrite at the same size within the second of the recorded modification time is a change;
// an untouched file stays unchanged to the nanosecond.
TEST(SyncE2E, RewriteWithinTheSameSecondIsSeen) {
  Home home;
  DevServer server;
  TempDir dir;
  const std::string f = dir / "same.txt";
  // Sets access and modification time to the same second on each call and varies just the
  // nanoseconds. A failed ASSERT leaves this lambda, not the test.
  auto setTime = [&](long nsec) {
    struct timespec ts[2] = {{1700000000, nsec}, {1700000000, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
  };
  WriteFile(f, "first");
  // A time well in the past marks the file as at rest. With a fresh time it might count as
  // rewritable within the same clock tick, and the next run could send it again instead of
  // skipping it.
  setTime(100);
  ASSERT_EQ(home.Sync(server, dir.path()).status, 0);

  auto r = home.Sync(server, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(HasLine(LogLines(r.err), "File same.txt already uploaded and unchanged. Skipping.")) << r.err;

  // "again" is 5 bytes long like "first" and the second stays the same, so the step from 100 to
  // 900 nanoseconds is what gives the rewrite away. --overwrite lets it replace the copy of the
  // first run.
  WriteFile(f, "again");
  setTime(900);
  r = home.Sync(server, dir.path(), {"--overwrite"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(HasLine(LogLines(r.err), "File same.txt was uploaded but changed (or --rescan forced). Marking as PENDING."))
      << r.err;
  EXPECT_EQ(ReadFile(Stored(server, "same.txt")), "again");
}

TEST(SyncE2E, StartLinesComeFirstAndInOrder) {
  Home home;
  DevServer server;
  TempDir dir;
  WriteFile(dir / "x.txt", "x");
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  // A relative argument is made absolute and clean.
  auto opts = home.Options();
  opts.cwd = dir.path();
  auto r = testsupport::RunCli({"sync", "./sub/../", "-d", synctest::kDomain, "-c", "3", "--upload-url",
                                server.url() + "/v1/upload"},
                               opts);
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = LogLines(r.err);
  std::vector<std::string> want{
      "Kelvane Cli 1.1.3",
      "Database path: " + home.cachePath(),
      "Configuration path: " + home.configPath(),
      "Concurrency: 3",
      "Upload Domain: team-archive",
      "Starting upload for directory: " + dir.path(),
      "Scanning for files...",
      "Found 1 files in " + dir.path() + ".",
      "Total files to process/upload: 1",
  };
  // Guards the range below, which would run past the end of a shorter log. The upload and progress
  // lines after these nine are not compared.
  ASSERT_GE(lines.size(), want.size()) << r.err;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(want.size())), want);
}

TEST(SyncE2E, ConcurrencyOneUploadsStrictlyInQueueOrder) {
  Home home;
  DevServer server;
  TempDir dir;
  // Each file holds its own path as content, so the expected sizes are the path lengths: 5 bytes
  // for a.txt, 7 for b/a.txt.
  for (const char* f : {"a.txt", "b/a.txt", "b/b.txt", "c.txt"}) WriteFile(dir / f, f);
  auto r = home.Sync(server, dir.path(), {"-c", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = LogLines(r.err);
  int i = IndexOf(lines, "Total files to process/upload: 4");
  ASSERT_GE(i, 0) << r.err;
  // The tail after the total line is compared whole: three lines for each of four files and the
  // closing line, 13 in all. An extra line or two interleaved files would fail the test, hence one
  // upload at a time.
  std::vector<std::string> got(lines.begin() + i + 1, lines.end());
  std::vector<std::string> want;
  int k = 0;
  for (const char* f : {"a.txt", "b/a.txt", "b/b.txt", "c.txt"}) {
    want.push_back(std::string("Uploading ") + f + " (" + std::to_string(std::string(f).size()) + " bytes)...");
    want.push_back(std::string("Successfully uploaded ") + f);
    want.push_back("Progress: " + std::to_string(++k) + "/4 files processed.");
  }
  want.push_back("Upload process finished. Successful: 4, Failed: 0.");
  EXPECT_EQ(got, want);
}

TEST(SyncE2E, NothingToScan) {
  Home home;
  DevServer server;
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
  WriteFile(dir / "real/file.txt", "never reached through the link");
  // The link leads to a folder that does hold a file, so a count of 0 shows that the link was not
  // followed, not that nothing was behind it.
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  for (const char* sub : {"empty", "link"}) {
    SCOPED_TRACE(sub);
    auto r = home.Sync(server, dir / sub);
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = LogLines(r.err);
    EXPECT_TRUE(HasLine(lines, "Found 0 files in " + (dir / sub) + "."));
    EXPECT_EQ(lines.back(), "No files found to upload.");
  }
}

}  // namespace
