// Where the cache is when the configuration's path is relative, and what becomes of output that
// cannot be written: a full disk, a closed standard output, a reader that went away.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/sync_e2e.h"

namespace {

using synctest::HasLine;
using synctest::LogLines;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::TempDir;

void privateConfig(const std::string& path) {
  testsupport::WriteFile(path, std::string(R"({"tokens":{"team_archive":")") + synctest::kToken + "\"}}");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
}

// sync, status, the preview and the lock all use one cache, however the configuration's path
// was given: an unchanged tree synced again sends nothing.
TEST(CachePathE2E, RelativeConfigPathsGiveOneCache) {
  struct Case {
    const char* name;
    std::string config;                  // relative to the working directory
    std::vector<std::string> globalArgs;
    std::map<std::string, std::optional<std::string>> env;
  } cases[] = {
      {"relative --config", "cfg/config.json", {"--config", "cfg/config.json"}, {}},
      {"relative HOME", "h/.config/kelvane-cli/config.json", {}, {{"HOME", "h"}, {"XDG_CONFIG_HOME", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::DevServer server;
    TempDir work, tree;
    // Written long ago: a file written just before the run could be sent again on its own account.
    for (const std::string& name : synctest::WriteFiles(tree, 3)) synctest::SetMtime(tree / name, 1700000000);
    privateConfig(work / c.config);
    const std::string cache = base::DirName(work / c.config) + "/kelvane-cli.cache";
    ProcessOptions o;
    o.cwd = work.path();
    o.env = c.env;
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.end(), c.globalArgs.begin(), c.globalArgs.end());
      return testsupport::RunCli(args, o);
    };
    const std::vector<std::string> sync{"sync", tree.path(), "-d", synctest::kDomain, "--upload-url",
                                        server.uploadURL()};

    ProcessResult r = run(sync);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(HasLine(LogLines(r.err), "Database path: " + cache)) << r.err;
    EXPECT_TRUE(testsupport::Exists(cache));
    EXPECT_TRUE(testsupport::Exists(cache + "." + synctest::kDomain + ".lock"));

    r = run({"status", "-d", synctest::kDomain});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Cache: " + cache + "\n", 0), 0u) << r.out;

    r = run({"sync", tree.path(), "-d", synctest::kDomain, "-n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(HasLine(LogLines(r.err), "Database path: " + cache)) << r.err;

    r = run(sync);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(LogLines(r.err).back(), "No new or modified files to upload.") << r.err;
    // Nothing was made under a doubled folder.
    EXPECT_EQ(testsupport::ListDir(base::DirName(cache)),
              (std::vector<std::string>{"config.json", "kelvane-cli.cache",
                                        std::string("kelvane-cli.cache.") + synctest::kDomain + ".lock"}));
  }
}

enum class Stdout { DevFull, Closed, ReaderGone };

struct Outcome {
  int status = -1;
  std::string err;
};

// Runs the binary with standard output as `how` says and standard error collected.
Outcome runWithStdout(Stdout how, const std::vector<std::string>& args, const ProcessOptions& o) {
  int errPipe[2], outPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) return {};
  if (how == Stdout::ReaderGone) ::close(outPipe[0]);
  std::vector<std::string> argStore{testsupport::CliPath()};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv = testsupport::ExecStrings(argStore);
  std::vector<std::string> envStore = testsupport::ChildEnvironment(o);
  std::vector<char*> envp = testsupport::ExecStrings(envStore);
  pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    if (how == Stdout::DevFull) {
      ::dup2(::open("/dev/full", O_WRONLY), 1);
    } else if (how == Stdout::Closed) {
      ::close(1);
    } else {
      ::dup2(outPipe[1], 1);
    }
    ::dup2(errPipe[1], 2);
    if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argStore[0].c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(errPipe[1]);
  ::close(outPipe[1]);
  if (how != Stdout::ReaderGone) ::close(outPipe[0]);
  Outcome out;
  char buf[4096];
  for (ssize_t n; (n = ::read(errPipe[0], buf, sizeof buf)) > 0;) out.err.append(buf, static_cast<size_t>(n));
  ::close(errPipe[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return out;
}

TEST(OutputE2E, AWriteThatFailsFailsTheCommand) {
  synctest::Home home;
  TempDir tree;
  synctest::WriteFiles(tree, 2);
  testsupport::DevServer server;
  ASSERT_EQ(home.Sync(server, tree.path()).status, 0);
  const std::string full = "Error: failed to write output: No space left on device\n";
  struct Case {
    std::vector<std::string> args;
    Stdout how;
    int wantStatus;
    std::string wantErr;  // "*" for anything
  } cases[] = {
      {{"whoami"}, Stdout::DevFull, 1, full},
      {{"status", "--json"}, Stdout::DevFull, 1, full},
      {{"status"}, Stdout::DevFull, 1, full},
      {{"completion", "bash"}, Stdout::DevFull, 1, full},
      {{"sync", tree.path(), "-d", synctest::kDomain, "--upload-url", server.uploadURL(), "--json"},
       Stdout::DevFull, 1, "*"},
      // A reader that stopped reading wanted no more: no complaint.
      {{"completion", "bash"}, Stdout::ReaderGone, 0, ""},
      {{"whoami"}, Stdout::Closed, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "") + " " + std::to_string(static_cast<int>(c.how)));
    Outcome r = runWithStdout(c.how, c.args, home.Options());
    EXPECT_EQ(r.status, c.wantStatus) << r.err;
    if (c.wantErr == "*") {
      EXPECT_TRUE(base::HasSuffix(r.err, full)) << r.err;
    } else {
      EXPECT_EQ(r.err, c.wantErr);
    }
  }
}

// With standard output closed, the next file the tool opens must not become descriptor 1: the
// JSON lines would land in the lock file, and the next sync would read no pid from it.
TEST(OutputE2E, AClosedStandardOutputTakesNoFileOfOurs) {
  synctest::Home home;
  TempDir tree;
  synctest::WriteFiles(tree, 3);
  testsupport::DevServer server;
  Outcome r = runWithStdout(Stdout::Closed,
                            {"sync", tree.path(), "-d", synctest::kDomain, "--upload-url", server.uploadURL(), "--json"},
                            home.Options());
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string lock = testsupport::ReadFile(home.cachePath() + "." + synctest::kDomain + ".lock");
  EXPECT_EQ(lock.find('{'), std::string::npos) << lock;
  EXPECT_TRUE(HasLine(LogLines(r.err), "Upload process finished. Successful: 3, Failed: 0.")) << r.err;
}

}  // namespace
