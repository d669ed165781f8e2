// Trees and settings that once stopped or fooled a whole run: names that could forge log lines
// or drive the terminal, paths past PATH_MAX and trees deeper than the open-file limit, a
// first run under any umask, and a plain-HTTP endpoint off this machine.
#include <sys/stat.h>

#include "e2e/sync_e2e.h"
#include "support/deeptree.h"
#include "support/scripted_server.h"

namespace {

using synctest::HasLine;
using synctest::Home;
using synctest::LogLines;
using testsupport::DevServer;
using testsupport::ProcessResult;
using testsupport::RunCli;
using testsupport::TempDir;
using testsupport::WriteFile;

// Sets the process umask for one scope and puts the former one back at its end, also when a failed
// assertion leaves the scope early. A child started inside inherits it.
struct UmaskGuard {
  explicit UmaskGuard(mode_t m) : old(::umask(m)) {}
  ~UmaskGuard() { ::umask(old); }
  mode_t old;
};

// Every line of standard error is a log line (date prefix) or the final error: nothing a
// name carried could have started a line of its own.
void expectOnlyWholeLogLines(const std::string& err) {
  size_t start = 0;
  while (start < err.size()) {
    size_t nl = err.find('\n', start);
    // On a last line without a newline nl is npos, and npos minus start is a count large enough
    // for substr to take the rest; the loop then breaks below. A text ending in a newline leaves
    // start at its size and ends the loop.
    std::string line = err.substr(start, nl - start);
    EXPECT_TRUE(synctest::HasLogPrefix(line) || line.rfind("Error: ", 0) == 0) << "forged line: " << line;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

TEST(SyncTreesE2E, NamesWithControlCharactersAreShownQuoted) {
  Home home;
  DevServer server;
  TempDir dir;
  // The part after the newline looks like a log line of its own, date included. The next two names
  // carry ESC [2J, which clears a terminal, and the two UTF-8 bytes of U+009B, a control character
  // that can open such a sequence by itself.
  WriteFile(dir / "pay\n2026/01/01 00:00:00 Successfully uploaded payroll.xlsx", "x");
  WriteFile(dir / "esc\x1b[2Jred.txt", "y");
  WriteFile(dir / "c1\xc2\x9bx.txt", "z");
  WriteFile(dir / "ok.txt", "ok");
  WriteFile(dir / "caf\xc3\xa9 menu.txt", "plain UTF-8 stays as it is");

  ProcessResult sync = home.Sync(server, dir.path());
  ProcessResult status = RunCli({"status", "-d", synctest::kDomain, "--filter", "UPLOADED"}, home.Options());
  ProcessResult failed = RunCli({"status", "-d", synctest::kDomain, "--filter", "FAILED"}, home.Options());
  for (const ProcessResult* r : {&sync, &status, &failed}) {
    for (const std::string* text : {&r->out, &r->err}) {
      EXPECT_EQ(text->find('\x1b'), std::string::npos) << *text;
      EXPECT_EQ(text->find("\xc2\x9b"), std::string::npos) << *text;
    }
  }
  expectOnlyWholeLogLines(sync.err);
  const std::vector<std::string> lines = LogLines(sync.err);
  // The check above accepts a line that opens with a date, and this name brings one along, so its
  // tail needs a separate check that it does not stand as a message.
  EXPECT_FALSE(HasLine(lines, "Successfully uploaded payroll.xlsx")) << sync.err;
  EXPECT_NE(sync.err.find("\"pay\\n2026/01/01 00:00:00 Successfully uploaded payroll.xlsx\""), std::string::npos)
      << sync.err;
  EXPECT_NE(sync.err.find("\"esc\\x1b[2Jred.txt\""), std::string::npos) << sync.err;
  EXPECT_NE(sync.err.find("\"c1\\u009bx.txt\""), std::string::npos) << sync.err;
  EXPECT_TRUE(HasLine(lines, "Successfully uploaded ok.txt")) << sync.err;
  EXPECT_NE(sync.err.find("caf\xc3\xa9 menu.txt"), std::string::npos) << "other names are shown as they are";
  // Whichever way the service took them, the listing shows the odd names quoted too.
  const std::string listed = status.out + failed.out;
  EXPECT_NE(listed.find("\"esc\\x1b[2Jred.txt\""), std::string::npos) << listed;
  EXPECT_NE(listed.find("\"pay\\n2026/01/01"), std::string::npos) << listed;
}

TEST(SyncTreesE2E, DeepTreesAndLongPathsDoNotStopTheRun) {
  Home home;
  DevServer server;
  TempDir dir;
  const std::string root = dir / "tree";
  WriteFile(root + "/ok.txt", "ok");
  // Declared after dir, so it is destroyed first and takes the deep tree away before TempDir
  // cleans up the rest.
  struct Cleanup {
    std::string path;
    ~Cleanup() { testsupport::RemoveTree(path); }
  } cleanup{root};
  // The callback gets an open folder and its level, and writes one file at the bottom. 500 names
  // of one letter and 499 slashes make 999 characters: many levels, but a path that can still be
  // opened.
  std::string deep = testsupport::MakeDeepTree(root, 500, "d", [](int fd, int level) {
    if (level == 500) testsupport::WriteFileAt(fd, "bottom.txt", "deep");
  });
  // 25 names of 200 characters and 24 slashes make 5024, past the 4096 of PATH_MAX on Linux, so
  // far.txt has to be written relative to the open folder.
  std::string longRel = testsupport::MakeDeepTree(root, 25, std::string(200, 'L'), [](int fd, int level) {
    if (level == 25) testsupport::WriteFileAt(fd, "far.txt", "far");
  });
  ASSERT_GT(root.size() + longRel.size(), 5000u);

  for (const char* mode : {"off", "auto"}) {
    SCOPED_TRACE(mode);
    ProcessResult r;
    {
      // The child inherits the limit. With 64 descriptors and 500 levels, a scan that held one
      // open per level would run out. The scope ends before the results are checked.
      testsupport::FdLimit limit(64);
      r = home.Sync(server, root, {"--autocorrect", mode});
    }
    const std::vector<std::string> lines = LogLines(r.err);
    EXPECT_TRUE(HasLine(lines, "Found 3 files in " + root + ".")) << r.err.substr(0, 2000);
    EXPECT_EQ(r.err.find("autocorrect failed"), std::string::npos);
    EXPECT_EQ(r.err.find("error scanning directory"), std::string::npos);
    // Upload lines are checked in the first run, when nothing has been sent yet. The second meets
    // the rows the first one left, so there the scan and the absence of renames are what counts.
    if (std::string(mode) == "off") {
      EXPECT_TRUE(HasLine(lines, "Successfully uploaded ok.txt"));
      EXPECT_NE(r.err.find("Uploading " + deep + "/bottom.txt"), std::string::npos) << "a path under PATH_MAX";
      // The one file that cannot be opened by its path fails alone, with its reason.
      EXPECT_NE(r.err.find("Failed to upload " + longRel + "/far.txt: "), std::string::npos);
      EXPECT_NE(r.err.find("File name too long"), std::string::npos);
      EXPECT_EQ(r.status, 1);
    } else {
      EXPECT_EQ(r.err.find("RENAMED"), std::string::npos) << "every name there is already accepted";
    }
  }
}

TEST(SyncTreesE2E, AFirstRunCreatesPrivateFoldersAndCacheUnderAnyUmask) {
  // Under 022 a folder made with the usual 0777 would come out as 0755; under 0 nothing is masked,
  // so 0700 and 0600 have to come from the modes the tool asks for.
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    Home home;
    // The file goes first, then the folders from the inside out, as rmdir refuses a folder that is
    // not empty. With the configuration gone, the token has to come from the command line below.
    ASSERT_EQ(::unlink(home.configPath().c_str()), 0);
    ASSERT_EQ(::rmdir((home.configDir() + "/kelvane-cli").c_str()), 0);
    ASSERT_EQ(::rmdir(home.configDir().c_str()), 0);
    DevServer server;
    TempDir dir;
    WriteFile(dir / "a.txt", "a");
    ProcessResult r;
    {
      UmaskGuard guard(mask);
      r = RunCli({"sync", dir.path(), "-d", synctest::kDomain, "--token", "tok-umask-check-0123456789",
                  "--upload-url", server.uploadURL()},
                 home.Options());
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testsupport::FileMode(home.configDir()), 0700);
    EXPECT_EQ(testsupport::FileMode(home.configDir() + "/kelvane-cli"), 0700);
    EXPECT_EQ(testsupport::FileMode(home.cachePath()), 0600);
    // SQLite normally removes these two when the last connection closes, so their modes are
    // checked if they are still there.
    for (const char* companion : {"-wal", "-shm"}) {
      if (testsupport::Exists(home.cachePath() + companion)) {
        EXPECT_EQ(testsupport::FileMode(home.cachePath() + companion), 0600) << companion;
      }
    }
  }
}

TEST(SyncTreesE2E, PlainHTTPToAnotherHostWarnsOnceBeforeTheFirstRequest) {
  // The "remote" host is only ever reached through a proxy on loopback: nothing leaves the
  // machine.
  testsupport::ScriptedServer proxy;
  proxy.SetDefault(testsupport::Reply(400, "Bad Request", "no file"));
  Home home;
  TempDir dir;
  WriteFile(dir / "a.txt", "a");
  WriteFile(dir / "b.txt", "b");
  auto opts = home.Options();
  opts.env["http_proxy"] = proxy.URL();
  opts.env["no_proxy"] = std::nullopt;
  opts.env["NO_PROXY"] = std::nullopt;
  const std::string warning =
      "warning: http://files.example.com/v1/upload is not encrypted; the access token will cross the network in the "
      "clear\n";

  // The query ?region=eu is not part of the expected warning, so the address has to be shown
  // without it.
  ProcessResult sync = RunCli({"sync", dir.path(), "-d", synctest::kDomain, "--upload-url",
                               "http://files.example.com/v1/upload?region=eu"},
                              opts);
  ASSERT_FALSE(proxy.Requests().empty()) << sync.err;
  EXPECT_EQ(proxy.Requests()[0].Header("Host"), "files.example.com");
  size_t at = sync.err.find(warning);
  ASSERT_NE(at, std::string::npos) << sync.err;
  // Searching again one character past the first hit would find a second copy; two files are
  // queued, so a warning per upload would show up here.
  EXPECT_EQ(sync.err.find(warning, at + 1), std::string::npos) << "once";
  EXPECT_LT(at, sync.err.find("Uploading "));

  ProcessResult login = RunCli({"login", "-d", "example.org", "--token", "tok-plain-http-0123456789", "--upload-url",
                                "http://files.example.com/v1/upload"},
                               opts);
  EXPECT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(login.err, warning);

  // Loopback and https stay quiet.
  DevServer server;
  ProcessResult quiet = home.Sync(server, dir.path());
  EXPECT_EQ(quiet.err.find("warning:"), std::string::npos);
}

// A root that is a symbolic link is not followed, which finds nothing: the run says so, names
// where the link leads, and ends as it would have. A link further down is no such case.
TEST(SyncTreesE2E, ALinkedRootIsNamedInOneWarning) {
  Home home;
  DevServer server;
  TempDir tmp;
  WriteFile(tmp / "real/a.txt", "a");
  ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "link").c_str()), 0);
  // The target is relative to the link's own folder, and the warning still has to name it by its
  // full path.
  ASSERT_EQ(::symlink("real", (tmp / "relative").c_str()), 0);
  const std::string warning = "Warning: {} is a symbolic link, which is not followed; give the folder it points to: " +
                              tmp / "real";
  // With a trailing slash the system itself would follow the link when asked about the path, so
  // that case needs its own row. The warning repeats the argument as given, slash included.
  struct Case {
    const char* name;
    std::string dir;
    std::vector<std::string> extra;
    std::string shown;  // as the warning names the argument; "" = no warning
  } cases[] = {
      {"absolute link", tmp / "link", {}, tmp / "link"},
      {"with a trailing slash", tmp / "link/", {}, tmp / "link/"},
      {"relative link", tmp / "relative", {}, tmp / "relative"},
      {"dry run", tmp / "link", {"--dry-run"}, tmp / "link"},
      {"the folder itself", tmp / "real", {"--dry-run"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = home.Sync(server, c.dir, c.extra);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = LogLines(r.err);
    std::string want = warning;
    // Fills the two characters of {} with the argument; where no warning is expected the text
    // stays unfilled and unused.
    if (!c.shown.empty()) want.replace(want.find("{}"), 2, c.shown);
    EXPECT_EQ(synctest::CountPrefix(lines, "Warning: "), c.shown.empty() ? 0u : 1u) << r.err;
    if (!c.shown.empty()) {
      EXPECT_TRUE(HasLine(lines, want)) << r.err;
    }
  }
}

}  // namespace

