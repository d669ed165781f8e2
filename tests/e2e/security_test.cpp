// What a second local user of the machine can try against the tool's own files: folders and
// files they can write, links they plant, copies of a token left behind, a core dump, a proxy
// password the library quotes. Cases that need another owner run as root and give files to
// uid 65534 (nobody); cases about an ordinary user's own links run the binary as 65534.
#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/tempdir.h"

namespace {

using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr uid_t kOther = 65534;
// Long and distinctive, so finding it anywhere cannot be a coincidence.
const std::string kToken = "kvtSEC_5b8e1f0a9c3d7e2b4a6f8c1d";
const std::string kOldToken = "kvtOLD_7c2a9e4f1b8d3a6c0e5f9b2d";

void chownTree(const std::string& path, uid_t uid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  if (!S_ISDIR(st.st_mode)) return;
  for (const std::string& name : testsupport::ListDir(path)) chownTree(path + "/" + name, uid);
}

void mkdirMode(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void writeMode(const std::string& path, const std::string& content, mode_t mode) {
  WriteFile(path, content);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A victim's home under a folder every user may enter, with the configuration in its default
// place; `uid` is who runs the binary (-1: we, root).
struct Victim {
  TempDir tmp;
  int uid = -1;
  Victim() { EXPECT_EQ(::chmod(tmp.path().c_str(), 0755), 0); }
  std::string home() const { return tmp / "home"; }
  std::string configDir() const { return home() + "/.config/kelvane-cli"; }
  std::string config() const { return configDir() + "/config.json"; }

  ProcessResult cli(const std::vector<std::string>& args) const {
    ProcessOptions o;
    o.env["HOME"] = home();
    o.env["XDG_CONFIG_HOME"] = std::nullopt;
    o.uid = uid;
    ProcessResult r = testsupport::RunCli(args, o);
    EXPECT_EQ(r.out.find(kToken), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kToken), std::string::npos) << r.err;
    return r;
  }
};

// Every regular file below `dir` that holds `text`.
std::vector<std::string> filesHolding(const std::string& dir, const std::string& text) {
  std::vector<std::string> found;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return found;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      for (auto& f : filesHolding(path, text)) found.push_back(f);
    } else if (S_ISREG(st.st_mode) && ReadFile(path).find(text) != std::string::npos) {
      found.push_back(path);
    }
  }
  ::closedir(d);
  return found;
}

TEST(SecurityE2E, FilesAnotherUserCanChangeAreRefusedAndNothingIsWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another owner need root to set up";
    struct Case {
    const char* name;
    // Builds the trap under the victim's tree; returns the file of the other user that must stay
    // as it was ("" for none).
    std::function<std::string(const Victim&)> setUp;
    std::vector<std::string> args;  // "@" stands for the temp dir
    std::string wantErr;            // the start of standard error; "@" the temp dir
    std::string mustNotExist;       // a place the tool must not create ("" for none)
  } cases[] = {
      {"their open folder, config.json a link to their 0666 file",
       [](const Victim& v) {
         mkdirMode(v.tmp / "theirs", 0777);
         writeMode(v.tmp / "theirs/grab.json", "{}", 0666);
         ::mkdir((v.home()).c_str(), 0700);
         ::mkdir((v.home() + "/.config").c_str(), 0700);
         mkdirMode(v.configDir(), 0777);
         EXPECT_EQ(::symlink((v.tmp / "theirs/grab.json").c_str(), v.config().c_str()), 0);
         chownTree(v.tmp / "theirs", kOther);
         chownTree(v.configDir(), kOther);
         return v.tmp / "theirs/grab.json";
       },
       {"login", "-d", "example.org", "--token", kToken, "--no-verify"},
       "Error: failed to read config file @/home/.config/kelvane-cli/config.json: refusing link "
       "@/home/.config/kelvane-cli/config.json: owned by nobody (uid 65534)",
       ""},
      {"their 0666 config.json swapped into their open folder",
       [](const Victim& v) {
         ::mkdir((v.home()).c_str(), 0700);
         ::mkdir((v.home() + "/.config").c_str(), 0700);
         mkdirMode(v.configDir(), 0777);
         writeMode(v.config(), "{}", 0666);
         chownTree(v.configDir(), kOther);
         return v.config();
       },
       {"login", "-d", "example.org", "--token", kToken, "--no-verify"},
       "Error: failed to read config file @/home/.config/kelvane-cli/config.json: refusing file "
       "@/home/.config/kelvane-cli/config.json: owned by nobody (uid 65534), mode 0666",
       ""},
      {"our own open config folder",
       [](const Victim& v) {
         ::mkdir((v.home()).c_str(), 0700);
         ::mkdir((v.home() + "/.config").c_str(), 0700);
         mkdirMode(v.configDir(), 0777);
         return std::string();
       },
       {"login", "-d", "example.org", "--token", kToken, "--no-verify"},
       "Error: failed to read config file @/home/.config/kelvane-cli/config.json: refusing folder "
       "@/home/.config/kelvane-cli: owned by root (uid 0), mode 0777",
       "@/home/.config/kelvane-cli/config.json"},
      {"root with a user's --config that is a dangling link of theirs",
       [](const Victim& v) {
         mkdirMode(v.tmp / "user", 0700);
         EXPECT_EQ(::symlink((v.tmp / "made-by-root").c_str(), (v.tmp / "user/config.json").c_str()), 0);
         chownTree(v.tmp / "user", kOther);
         return std::string();
       },
       {"--config", "@/user/config.json", "login", "-d", "example.org", "--token", kToken, "--no-verify"},
       "Error: failed to read config file @/user/config.json: refusing link @/user/config.json: owned by nobody",
       "@/made-by-root"},
      {"cache: their link in a shared sticky folder to their 0666 file",
       [](const Victim& v) {
         mkdirMode(v.tmp / "shared", 01777);
         writeMode(v.tmp / "shared/theirs.db", "", 0666);
         EXPECT_EQ(::symlink("theirs.db", (v.tmp / "shared/c.cache").c_str()), 0);
         chownTree(v.tmp / "shared/theirs.db", kOther);
         chownTree(v.tmp / "shared/c.cache", kOther);
         return v.tmp / "shared/theirs.db";
       },
       {"status", "--cache", "@/shared/c.cache"},
       "Error: failed to open cache at @/shared/c.cache: refusing link @/shared/c.cache: owned by nobody",
       ""},
      {"cache: their 0666 -wal planted beside ours",
       [](const Victim& v) {
         mkdirMode(v.tmp / "shared", 01777);
         writeMode(v.tmp / "shared/c.cache-wal", "", 0666);
         chownTree(v.tmp / "shared/c.cache-wal", kOther);
         return v.tmp / "shared/c.cache-wal";
       },
       {"sync", "@/shared", "-d", "example.org", "--token", kToken, "--upload-url", "http://127.0.0.1:9/v1/upload"},
       "Error: failed to open cache at @/shared/c.cache: refusing file @/shared/c.cache-wal: owned by nobody",
       "@/shared/c.cache"},
      {"cache: a dangling link of root's own",
       [](const Victim& v) {
         mkdirMode(v.tmp / "mine", 0700);
         EXPECT_EQ(::symlink("../made-by-sqlite", (v.tmp / "mine/c.cache").c_str()), 0);
         return std::string();
       },
       {"sync", "@/mine", "-d", "example.org", "--token", kToken, "--upload-url", "http://127.0.0.1:9/v1/upload",
        "--cache", "@/mine/c.cache"},
       "Error: failed to open cache at @/mine/c.cache: refusing @/mine/c.cache: symbolic link to @/made-by-sqlite, "
       "which does not exist",
       "@/made-by-sqlite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Victim v;
    auto at = [&](std::string s) {
      for (size_t i; (i = s.find('@')) != std::string::npos;) s.replace(i, 1, v.tmp.path());
      return s;
    };
    const std::string theirs = c.setUp(v);
    const std::string before = theirs.empty() ? "" : ReadFile(theirs);
    struct stat stBefore {};
    if (!theirs.empty()) {
      ASSERT_EQ(::stat(theirs.c_str(), &stBefore), 0);
    }
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(at(a));
    if (args[0] == "status" || args[0] == "sync") {
      args.insert(args.end(), {"-d", "example.org"});
      if (std::find(args.begin(), args.end(), "--cache") == args.end()) {
        args.insert(args.end(), {"--cache", at("@/shared/c.cache")});
      }
    }

    ProcessResult r = v.cli(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind(at(c.wantErr), 0), 0u) << r.err;
    if (!theirs.empty()) {
      EXPECT_EQ(ReadFile(theirs), before);
      struct stat st {};
      ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, stBefore.st_mode & 07777);
    }
    if (!c.mustNotExist.empty()) {
      EXPECT_FALSE(testsupport::Exists(at(c.mustNotExist)));
    }
    EXPECT_TRUE(filesHolding(v.tmp.path(), kToken).empty());
  }
}

// The ordinary cases keep working, and whatever the tool creates is the owner's alone.
TEST(SecurityE2E, OwnFilesAndLinksWorkAndWhatIsCreatedIsPrivate) {
  for (mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    testsupport::UmaskGuard um(mask);
    Victim v;
    // A configuration kept among dotfiles, reached through a link.
    mkdirMode(v.tmp / "dots", 0755);
    writeMode(v.tmp / "dots/config.json", "{}", 0600);
    ASSERT_EQ(::mkdir(v.home().c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((v.home() + "/.config").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((v.tmp / "dots").c_str(), v.configDir().c_str()), 0);

    ProcessResult r = v.cli({"login", "-d", "example.org", "--token", kToken, "--no-verify"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(ReadFile(v.tmp / "dots/config.json").find(kToken), std::string::npos);
    r = v.cli({"status", "-d", "example.org"});
    EXPECT_EQ(r.status, 0) << r.err;

    // And in a fresh default place: folder, file, lock and cache all owner-only.
    Victim fresh;
    r = fresh.cli({"login", "-d", "example.org", "--token", kToken, "--no-verify"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = fresh.cli({"status"});
    ASSERT_EQ(r.status, 0) << r.err;
    // An empty tree: the sync takes its lock and opens the cache, and has nothing to send.
    mkdirMode(fresh.tmp / "empty", 0700);
    r = fresh.cli({"sync", fresh.tmp / "empty", "-d", "example.org", "--upload-url", "http://127.0.0.1:9/v1/upload"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testsupport::FileMode(fresh.configDir()), 0700);
    for (const char* name : {"config.json", "config.json.lock", "kelvane-cli.cache", "kelvane-cli.cache.example.org.lock"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(testsupport::FileMode(fresh.configDir() + "/" + name), 0600);
    }
  }
}

// An ordinary user's own dangling links: creating through them would put a file wherever the
// link points, with whatever mode the creator gives it.
TEST(SecurityE2E, OwnDanglingLinksAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the binary as uid 65534";
  Victim v;
  v.uid = static_cast<int>(kOther);
  ASSERT_EQ(::mkdir(v.home().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((v.home() + "/.config").c_str(), 0700), 0);
  mkdirMode(v.configDir(), 0700);
  ASSERT_EQ(::symlink("../../new-config", v.config().c_str()), 0);
  mkdirMode(v.tmp / "c", 0700);
  ASSERT_EQ(::symlink("../new-cache", (v.tmp / "c/c.cache").c_str()), 0);
  chownTree(v.home(), kOther);
  chownTree(v.tmp / "c", kOther);

  ProcessResult r = v.cli({"login", "-d", "example.org", "--token", kToken, "--no-verify"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: failed to read config file " + v.config() + ": refusing " + v.config() +
                       ": symbolic link to " + (v.home() + "/new-config") + ", which does not exist\n");
  ASSERT_EQ(::unlink(v.config().c_str()), 0);
  r = v.cli({"status", "--cache", v.tmp / "c/c.cache"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: failed to open cache at " + (v.tmp / "c/c.cache") + ": refusing " + (v.tmp / "c/c.cache") +
                       ": symbolic link to " + (v.tmp / "new-cache") + ", which does not exist\n");
  EXPECT_FALSE(testsupport::Exists(v.home() + "/new-config"));
  EXPECT_FALSE(testsupport::Exists(v.tmp / "new-cache"));
}

// A save killed between writing its staged file and renaming it left a copy of the token; the
// next login or logout takes it away, so after a logout the token is in no file at all.
TEST(SecurityE2E, NoCopyOfARemovedTokenStaysOnDisk) {
  Victim v;
  ASSERT_EQ(v.cli({"login", "-d", "other.org", "--token", "kvtKEEP_1234567890abcdef", "--no-verify"}).status, 0);
  const std::string staged = v.configDir() + "/.config.json.tmp-1234567";
  writeMode(staged, R"({"tokens":{"example_org":")" + kToken + "\"}}", 0600);
  writeMode(v.configDir() + "/.config.json.tmp-notours", "other", 0600);  // not our pattern: kept

  // Nothing to remove for this domain, yet the leftover goes.
  ProcessResult r = v.cli({"logout", "-d", "example.org"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No token stored for example.org\n");
  EXPECT_TRUE(filesHolding(v.tmp.path(), kToken).empty());
  EXPECT_TRUE(testsupport::Exists(v.configDir() + "/.config.json.tmp-notours"));

  ASSERT_EQ(v.cli({"login", "-d", "example.org", "--token", kToken, "--no-verify"}).status, 0);
  writeMode(staged, R"({"tokens":{"example_org":")" + kOldToken + "\"}}", 0600);
  ASSERT_EQ(v.cli({"login", "-d", "example.org", "--token", "kvtNEW_abcdef1234567890", "--no-verify"}).status, 0);
  EXPECT_TRUE(filesHolding(v.tmp.path(), kOldToken).empty()) << "a replaced token";
  EXPECT_TRUE(filesHolding(v.tmp.path(), kToken).empty());
  r = v.cli({"logout", "-d", "example.org"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(filesHolding(v.tmp.path(), "kvtNEW_abcdef1234567890").empty());
}

// Locking the configuration fails for the reason it fails, said as every failure to save is.
TEST(SecurityE2E, AConfigThatCannotBeLockedSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the binary as uid 65534";
  Victim v;
  v.uid = static_cast<int>(kOther);
  ASSERT_EQ(::mkdir(v.home().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((v.home() + "/.config").c_str(), 0700), 0);
  mkdirMode(v.configDir(), 0700);
  writeMode(v.config(), R"({"tokens":{"example_org":")" + kToken + "\"}}", 0600);
  chownTree(v.home(), kOther);
  ASSERT_EQ(::chmod(v.configDir().c_str(), 0500), 0);

  ProcessResult r = v.cli({"logout", "-d", "example.org"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: failed to update config: failed to write config file " + v.config() +
                       ": cannot lock it: open " + v.config() + ".lock: Permission denied\n");
}

// The process holds tokens: it cannot be dumped (no core file) nor read by another process of
// the same user. The kernel shows it: the status and fd entries under /proc of a process that
// is not dumpable belong to root. Looked at, for a process of uid 65534, while it waits for a
// token on its input.
TEST(SecurityE2E, TheProcessIsNotDumpable) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the binary as uid 65534";
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  TempDir home;
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  chownTree(home.path(), kOther);
  std::vector<std::string> argStore{testsupport::CliPath(), "login", "-d", "example.org", "--no-verify"};
  std::vector<char*> argv = testsupport::ExecStrings(argStore);
  ProcessOptions o;
  o.env["HOME"] = home.path();
  o.env["XDG_CONFIG_HOME"] = std::nullopt;
  std::vector<std::string> envStore = testsupport::ChildEnvironment(o);
  std::vector<char*> envp = testsupport::ExecStrings(envStore);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], 0);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(126);
    ::execve(argStore[0].c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  const std::string proc = "/proc/" + std::to_string(pid);
  // Between the exec and the first statement of the program the process is dumpable again;
  // wait (generously) until it is running our executable and its entry has passed to root.
  bool started = false;
  uid_t owner = kOther;
  for (int i = 0; i < 2000; ++i) {
    char exe[4096];
    ssize_t n = ::readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
    started = n > 0 && std::string(exe, static_cast<size_t>(n)) == testsupport::CliPath();
    struct stat st {};
    if (started && ::stat((proc + "/status").c_str(), &st) == 0) owner = st.st_uid;
    if (started && owner == 0) break;
    ::usleep(10000);
  }
  ::close(in[1]);  // end of input: login fails and ends
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(started);
  EXPECT_EQ(owner, 0u) << "the /proc entry of a dumpable process belongs to its user";
}

// A proxy password is masked even where the setting does not parse and the library quotes it
// in pieces.
TEST(SecurityE2E, ProxyPasswordsAreMaskedWhateverTheyHold) {
  const std::string passwords[] = {"pa#ssword4proxy", "pa/ssword4proxy", "pa@ssword4proxy", "pa%ssword4proxy",
                                   "pa%40ss#wo/rd4proxy"};
  for (const std::string& pw : passwords) {
    SCOPED_TRACE(pw);
    TempDir home;
    ProcessOptions o;
    o.env["HOME"] = home.path();
    o.env["XDG_CONFIG_HOME"] = std::nullopt;
    const std::string proxy = "http://user:" + pw + "@127.0.0.1:9";
    o.env["https_proxy"] = proxy;
    o.env["http_proxy"] = proxy;
    o.env["no_proxy"] = std::nullopt;
    o.env["NO_PROXY"] = std::nullopt;
    ProcessResult r = testsupport::RunCli(
        {"login", "-d", "example.org", "--token", kToken, "--upload-url", "https://127.0.0.1:9/v1/upload"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find(pw), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(pw), std::string::npos) << r.err;
    // The pieces between the characters that end a part of a URL.
    for (const char* piece : {"ssword4proxy", "ss#wo", "rd4proxy"}) {
      if (pw.find(piece) == std::string::npos) continue;
      EXPECT_EQ(r.err.find(piece), std::string::npos) << r.err;
    }
  }
}

}  // namespace
