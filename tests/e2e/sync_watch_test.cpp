// `sync --watch` as a user runs it: a first pass, then each new or changed file uploaded once
// it has been quiet for the settle time, by the same rules as any run, until a signal ends
// it in order. Settle times are short here; every wait has a generous bound.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/sync_e2e.h"
#include "base/json.h"
#include "support/scripted_server.h"

namespace {

using synctest::CountPrefix;
using synctest::Eventually;
using synctest::HasLine;
using synctest::Home;
using synctest::LogLines;
using synctest::Row;
using synctest::Spawned;
using testsupport::DevServer;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using namespace std::chrono_literals;

std::string Stored(const DevServer& server, const std::string& alias) {
  return ReadFile(synctest::Stored(server, alias));
}

/// A running `sync DIR --watch`, killed if a test forgets it, and after two minutes in any case.
class Watch {
 public:
  Watch(const Home& home, const std::string& dir, const std::string& url, std::vector<std::string> extra,
        std::map<std::string, std::optional<std::string>> env = {}, const std::string& outFile = "")
      : run_(testsupport::CliPath(), args(dir, url, std::move(extra)), options(home, std::move(env)), outFile) {
    dog_ = std::thread([this] {
      for (int i = 0; i < 1200 && !done_.load(); ++i) std::this_thread::sleep_for(100ms);
      if (!done_.load()) run_.Kill();
    });
  }
  ~Watch() {
    done_.store(true);
    dog_.join();
  }
  /// Reads the log until a line equals `line` (true) or the run ends (false).
  bool Line(const std::string& line) {
    return run_.ReadUntil([&](const std::string& l) { return l == line; });
  }
  bool LineStarting(const std::string& prefix) {
    return run_.ReadUntil([&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  /// Sends `sig` and returns the exit status, with the whole log read.
  int End(int sig) {
    run_.Signal(sig);
    int st = run_.Wait();
    run_.ReadUntil([](const std::string&) { return false; });
    return st;
  }
  std::vector<std::string> Lines() const { return LogLines(run_.err()); }
  const std::string& Err() const { return run_.err(); }

 private:
  static std::vector<std::string> args(const std::string& dir, const std::string& url, std::vector<std::string> extra) {
    std::vector<std::string> a{"sync", dir, "-d", synctest::kDomain, "--upload-url", url, "--watch"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  static testsupport::ProcessOptions options(const Home& home, std::map<std::string, std::optional<std::string>> env) {
    testsupport::ProcessOptions o = home.Options();
    for (auto& [k, v] : env) o.env[k] = v;
    return o;
  }
  Spawned run_;
  std::atomic<bool> done_{false};
  std::thread dog_;
};

// New files, a file still growing, a folder filled right after it is made, a file moved in
// and one moved within: each is uploaded once, complete, under its path; the file moved away
// is logged as deleted once and stays on the service, a file an editor saves is not; SIGTERM
// ends the watch in order.
TEST(SyncWatchE2E, UploadsEachFileOnceItSettles) {
  Home home;
  TempDir dir, outside;
  DevServer server;
  WriteFile(dir / "old.txt", "old");
  std::filesystem::create_directories(dir / "sub");
  WriteFile(outside / "in.txt", "from outside");

  Watch w(home, dir.path(), server.uploadURL(), {"--settle", "1s", "-c", "2", "--overwrite"});
  ASSERT_TRUE(w.Line("Watching 2 folders under " + dir.path())) << w.Err();
  ASSERT_EQ(Stored(server, "old.txt"), "old");

  std::string grown;
  std::thread writer([&] {
    std::ofstream f(dir / "grow.bin", std::ios::binary);
    for (int i = 0; i < 12; ++i) {
      std::string chunk(8192, static_cast<char>('a' + i));
      f << chunk << std::flush;
      grown += chunk;
      std::this_thread::sleep_for(60ms);
    }
  });
  WriteFile(dir / "new.txt", "new");
  std::filesystem::create_directories(dir / "n1/n2");
  WriteFile(dir / "n1/n2/deep.txt", "deep");
  std::filesystem::rename(outside / "in.txt", dir / "in.txt");
  std::filesystem::rename(dir / "old.txt", dir / "sub/old-moved.txt");
  writer.join();

  ASSERT_TRUE(Eventually([&] {
    return Stored(server, "grow.bin") == grown && Stored(server, "new.txt") == "new" &&
           Stored(server, "n1/n2/deep.txt") == "deep" && Stored(server, "in.txt") == "from outside" &&
           Stored(server, "sub/old-moved.txt") == "old";
  })) << w.Err();
  // A touch that changes nothing is looked at and let be.
  std::filesystem::last_write_time(dir / "new.txt", std::filesystem::last_write_time(dir / "new.txt"));
  std::this_thread::sleep_for(1500ms);
  // An editor's save: the old copy renamed away, the new one written, the old one deleted.
  // The file changed; nothing was deleted.
  std::filesystem::rename(dir / "new.txt", dir / "new.txt~");
  WriteFile(dir / "new.txt", "edited");
  std::filesystem::remove(dir / "new.txt~");
  ASSERT_TRUE(Eventually([&] { return Stored(server, "new.txt") == "edited"; })) << w.Err();
  std::this_thread::sleep_for(1500ms);

  EXPECT_EQ(w.End(SIGTERM), 143);
  auto lines = w.Lines();
  EXPECT_EQ(CountPrefix(lines, "Uploading grow.bin "), 1u) << w.Err();
  EXPECT_EQ(CountPrefix(lines, "Uploading new.txt "), 2u) << w.Err();
  EXPECT_EQ(CountPrefix(lines, "Uploading "), 7u) << w.Err();
  EXPECT_EQ(CountPrefix(lines, "Deleted locally: "), 1u) << w.Err();
  EXPECT_TRUE(HasLine(lines, "Deleted locally: old.txt (its uploaded copy stays on the service)")) << w.Err();
  EXPECT_TRUE(HasLine(lines, "Watch ended: 7 uploaded, 0 failed, 0 not started.")) << w.Err();
  EXPECT_TRUE(testsupport::Exists(synctest::Stored(server, "old.txt")));
  auto m = home.OpenCache();
  ASSERT_TRUE(m);
  for (const char* rel : {"grow.bin", "new.txt", "n1/n2/deep.txt", "in.txt", "sub/old-moved.txt"}) {
    auto row = Row(*m, dir / rel);
    EXPECT_EQ(row.Status, db::kUploaded) << rel;
  }
}

// The patterns and the name check hold for what appears later: an excluded folder is neither
// watched nor sent, a changed ignore file takes effect, a rejected name is renamed in auto
// mode and sent under its new name (its old name is no deletion). The JSON lines tell the
// watch, its heartbeats and the summary; SIGINT ends it with 130.
TEST(SyncWatchE2E, PatternsIgnoreFilesAndNamesApplyToNewEntries) {
  Home home;
  TempDir dir, out;
  DevServer server;
  WriteFile(dir / "keep/a.txt", "a");
  WriteFile(dir / "skip/b.txt", "b");
  WriteFile(dir / ".kelvaneignore", "*.log\n");

  Watch w(home, dir.path(), server.uploadURL(),
          {"--settle", "300ms", "--exclude", "skip/", "--autocorrect=auto", "--json"},
          {{"KELVANE_TEST_WATCH_HEARTBEAT_MS", "200"}}, out / "events.json");
  ASSERT_TRUE(w.Line("Watching 2 folders under " + dir.path())) << w.Err();

  WriteFile(dir / "skip/c.txt", "c");
  WriteFile(dir / "keep/x.log", "log");
  WriteFile(dir / "keep/bad name.txt", "renamed");
  ASSERT_TRUE(w.LineStarting("Successfully uploaded keep/bad-name-")) << w.Err();
  std::this_thread::sleep_for(800ms);
  EXPECT_FALSE(testsupport::Exists(synctest::Stored(server, "keep/x.log")));

  WriteFile(dir / ".kelvaneignore", "# nothing left out\n");
  ASSERT_TRUE(w.Line("Successfully uploaded keep/x.log")) << w.Err();

  EXPECT_EQ(w.End(SIGINT), 130);
  auto lines = w.Lines();
  EXPECT_EQ(CountPrefix(lines, "RENAMED file: keep/bad name.txt -> keep/bad-name-"), 1u) << w.Err();
  EXPECT_EQ(CountPrefix(lines, "Deleted locally: "), 0u) << w.Err();
  EXPECT_EQ(CountPrefix(lines, "Uploading skip/"), 0u) << w.Err();
  EXPECT_FALSE(testsupport::Exists(server.root() + "/" + synctest::kDomain + "/skip"));
  EXPECT_TRUE(HasLine(lines, "Watch ended: 3 uploaded, 0 failed, 0 not started.")) << w.Err();

  const std::string events = ReadFile(out / "events.json");
  EXPECT_NE(events.find("{\"event\":\"watching\",\"directory\":" + base::JsonString(dir.path()) +
                        ",\"folders\":2,\"unwatched\":0}\n"),
            std::string::npos)
      << events;
  EXPECT_NE(events.find("{\"event\":\"idle\",\"folders\":2,"), std::string::npos) << events;
  EXPECT_NE(events.find("\"exit_status\":130,\"watch\":true}\n"), std::string::npos) << events;
}

// Notices the kernel dropped, and folders it would not watch, lose nothing: the first is said
// once and the whole tree looked at again; the second is said once and the folders are
// rescanned at the interval.
TEST(SyncWatchE2E, NothingIsMissedAfterAnOverflowOrWithoutWatches) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    const char* warning;
    int folders;
  };
  const Case cases[] = {
      {"overflow", {{"KELVANE_TEST_WATCH_DROP_AFTER", "0"}},
       "Warning: too many changes at once: the kernel dropped change notices (fs.inotify.max_queued_events); "
       "looking at the whole tree again",
       3},
      {"watch limit", {{"KELVANE_TEST_WATCH_LIMIT", "1"}}, "Warning: cannot watch folder ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    TempDir dir;
    DevServer server;
    std::filesystem::create_directories(dir / "d1");
    std::filesystem::create_directories(dir / "d2");
    Watch w(home, dir.path(), server.uploadURL(), {"--settle", "200ms", "--rescan-interval", "1s"}, c.env);
    ASSERT_TRUE(w.Line("Watching " + std::to_string(c.folders) + " folders under " + dir.path())) << w.Err();
    const int n = 12;
    for (int i = 0; i < n; ++i) WriteFile(dir / base::Sprintf("d%d/f%02d.txt", i % 2 + 1, i), std::to_string(i));
    WriteFile(dir / "top.txt", "top");
    ASSERT_TRUE(Eventually([&] {
      for (int i = 0; i < n; ++i) {
        if (Stored(server, base::Sprintf("d%d/f%02d.txt", i % 2 + 1, i)) != std::to_string(i)) return false;
      }
      return Stored(server, "top.txt") == "top";
    })) << w.Err();
    EXPECT_EQ(w.End(SIGTERM), 143);
    auto lines = w.Lines();
    EXPECT_EQ(CountPrefix(lines, c.warning), 1u) << w.Err();
    EXPECT_EQ(CountPrefix(lines, "Uploading "), static_cast<size_t>(n + 1)) << w.Err();
  }
}

// SIGTERM while files are being sent ends the watch as an interrupt ends a run: nothing new
// starts, the rows say what the next run must do, and that run sends every file once.
TEST(SyncWatchE2E, TermDuringUploadsLeavesRowsForTheNextRun) {
  Home home;
  TempDir dir;
  DevServer slow({"--delay-ms", "3000"});
  Watch w(home, dir.path(), slow.uploadURL(), {"--settle", "1s", "-c", "2"});
  ASSERT_TRUE(w.Line("Watching 1 folders under " + dir.path())) << w.Err();
  const int n = 6;
  for (int i = 0; i < n; ++i) WriteFile(dir / base::Sprintf("f%d.txt", i), std::string(100, 'x'));
  ASSERT_TRUE(w.LineStarting("Uploading ")) << w.Err();
  EXPECT_EQ(w.End(SIGTERM), 143);
  auto lines = w.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Error: interrupted");
  // The files that had settled by then were queued (on a loaded machine not always all six):
  // none of them is taken for uploaded.
  EXPECT_EQ(CountPrefix(lines, "Watch ended: 0 uploaded, 0 failed, "), 1u) << w.Err();
  {
    auto m = home.OpenCache();
    ASSERT_TRUE(m);
    for (int i = 0; i < n; ++i) {
      auto row = m->GetFileStatus(synctest::kDomain, dir / base::Sprintf("f%d.txt", i));
      if (row) {
        EXPECT_NE(row->Status, db::kUploaded) << i;
      }
    }
  }
  DevServer fast;
  auto r = home.Sync(fast, dir.path(), {"--overwrite"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(CountPrefix(LogLines(r.err), "Successfully uploaded "), static_cast<size_t>(n)) << r.err;
}

// A token the service refuses stops the watch with the error a run gives; nothing else starts.
TEST(SyncWatchE2E, RefusedTokenStopsTheWatch) {
  Home home;
  TempDir dir;
  testsupport::ScriptedServer srv;
  srv.SetDefault(testsupport::Reply(401, "Unauthorized"));
  Watch w(home, dir.path(), srv.URL("/v1/upload"), {"--settle", "200ms", "-c", "1"});
  ASSERT_TRUE(w.Line("Watching 1 folders under " + dir.path())) << w.Err();
  for (int i = 0; i < 5; ++i) WriteFile(dir / base::Sprintf("f%d.txt", i), "x");
  ASSERT_TRUE(w.LineStarting("Error: uploads stopped: the service refused the access token for team-archive"))
      << w.Err();
  EXPECT_EQ(w.End(0), 1);
  EXPECT_EQ(srv.Requests().size(), 1u);
}

// A watched folder that holds the cache: the cache's own writes are not changes to send, or
// every upload would cause the next.
TEST(SyncWatchE2E, TheCacheInTheTreeDoesNotFeedTheWatch) {
  Home home;
  DevServer server;
  Watch w(home, home.path(), server.uploadURL(), {"--settle", "200ms"});
  ASSERT_TRUE(w.LineStarting("Watching ")) << w.Err();
  WriteFile(home / "photo.jpg", "jpg");
  ASSERT_TRUE(w.Line("Successfully uploaded photo.jpg")) << w.Err();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(w.End(SIGTERM), 143);
  auto lines = w.Lines();
  auto watching = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Watching ", 0) == 0; });
  std::vector<std::string> after(watching, lines.end());
  EXPECT_EQ(CountPrefix(after, "Uploading "), 1u) << w.Err();
}

// Options that cannot go with a watch are refused before anything happens.
TEST(SyncWatchE2E, OptionsThatCannotGoWithAWatchAreRefused) {
  Home home;
  TempDir dir;
  DevServer server;
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--watch", "--dry-run"}, "Error: --watch cannot be used with --dry-run"},
      {{"--watch", "--autocorrect=interactive"},
       "Error: --autocorrect=interactive cannot be used with --watch; use --autocorrect=auto"},
      {{"--settle", "2s"}, "Error: --settle needs --watch"},
      {{"--rescan-interval", "1m"}, "Error: --rescan-interval needs --watch"},
      {{"--watch", "--settle", "2 weeks"},
       "Error: invalid --settle \"2 weeks\": invalid duration \"2 weeks\" (want a number with ms, s, m or h, e.g. 2s or "
       "5m)"},
      {{"--watch", "--rescan-interval", "10ms"}, "Error: invalid --rescan-interval \"10ms\": must be at least 1s"},
  };
  for (const auto& [extra, want] : cases) {
    SCOPED_TRACE(want);
    auto r = home.Sync(server, dir.path(), extra);
    EXPECT_EQ(r.status, 1);
    auto lines = LogLines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), want) << r.err;
    EXPECT_FALSE(testsupport::Exists(home.cachePath()));
  }
}

}  // namespace
