// `kelvane-cli upgrade` run from a copy of the built binary against kelvane-devserver.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "selfupdate/internal.h"
#include "support/devserver.h"
#include "support/process.h"
#include "support/stalling_server.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

const std::string kAsset = "linux/amd64/kelvane-cli";
const std::string kNewBuild = "#!/bin/sh\necho kelvane-cli version 9.9.9\n";
const std::string kHintWrite =
    "\nkelvane-cli is installed in a directory you do not own. Re-run with elevated permissions, or reinstall with "
    "the install script into a directory you own";
const std::string kHintReplace =
    "\nTry again with elevated permissions, or reinstall with the install script into a directory you own";
constexpr int kNobody = 65534;

std::string sumOf(const std::string& path) { return *selfupdate::sha256File(path); }

std::string realPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  std::string out = r ? r : p;
  std::free(r);
  return out;
}

std::vector<std::string> stagedFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (name.rfind(".kelvane-cli-upgrade-", 0) == 0) out.push_back(name);
  }
  return out;
}

// A copy of the built binary installed in its own folder, a folder of published builds
// served by kelvane-devserver under /tools, and a private home for every run.
class Upgrade : public ::testing::Test {
 protected:
  Upgrade() {
    // Other users (the permission cases) must be able to reach everything below.
    ::chmod(tmp_.path().c_str(), 0755);
    bin_ = realPath(tmp_.path()) + "/bin";
    exe_ = bin_ + "/kelvane-cli";
    builds_ = tmp_ / "builds";
    home_ = tmp_ / "home";
    fs::create_directories(bin_);
    fs::create_directories(builds_);
    fs::create_directories(home_ + "/.config");
    fs::copy_file(testsupport::CliPath(), exe_);
    ::chmod(exe_.c_str(), 0755);
    original_ = ReadFile(exe_);
    server_ = std::make_unique<testsupport::DevServer>(std::vector<std::string>{"--builds", builds_});
    base_ = server_->url() + "/tools";
  }

  // Publishes `build` as the asset of `dir` (a version folder or "") with the checksums
  // line `sum` (the build's own digest when empty).
  void publish(const std::string& build, std::string sum = "", const std::string& dir = "") {
    std::string root = dir.empty() ? builds_ : builds_ + "/" + dir;
    WriteFile(root + "/" + kAsset, build);
    if (sum.empty()) sum = sumOf(root + "/" + kAsset);
    WriteFile(root + "/checksums.txt", "0000  linux/arm64/kelvane-cli\n" + sum + "  " + kAsset + "\n");
  }
  // Publishes only a checksums file naming the installed copy's digest: a run that tries
  // to download anything fails.
  void publishInstalledSumOnly() { WriteFile(builds_ + "/checksums.txt", sumOf(exe_) + "  " + kAsset + "\n"); }

  ProcessResult run(std::vector<std::string> args, const std::string& path = "", int uid = -1) {
    args.insert(args.begin(), "upgrade");
    if (std::find_if(args.begin(), args.end(), [](auto& a) { return a == "--base-url"; }) == args.end()) {
      args.push_back("--base-url");
      args.push_back(base_);
    }
    testsupport::ProcessOptions o;
    o.env = {{"HOME", home_}, {"XDG_CONFIG_HOME", home_ + "/.config"}};
    o.uid = uid;
    return testsupport::RunProcess(path.empty() ? exe_ : path, args, o);
  }

  std::string header() const { return "installed: 1.1.3 (" + exe_ + ")\nplatform:  linux/amd64\n"; }
  std::string assetURL(const std::string& dir = "") const {
    return base_ + (dir.empty() ? "" : "/" + dir) + "/" + kAsset;
  }

  void expectUntouched() {
    EXPECT_EQ(ReadFile(exe_), original_) << "the installed executable changed";
    EXPECT_EQ(stagedFiles(bin_), std::vector<std::string>{});
  }

  TempDir tmp_;
  std::string bin_, exe_, builds_, home_, base_, original_;
  std::unique_ptr<testsupport::DevServer> server_;
};

TEST_F(Upgrade, UpToDateDownloadsNothing) {
  publishInstalledSumOnly();
  fs::create_directories(tmp_ / "links");
  fs::create_symlink(exe_, tmp_ / "links/kc");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string path;
  } cases[] = {
      {"no options", {}, ""},
      {"--check", {"--check"}, ""},
      {"--check --force", {"--check", "--force"}, ""},
      {"through a symbolic link", {}, tmp_ / "links/kc"},
      {"base URL with trailing slashes", {"--base-url", base_ + "//"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args, c.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, header() + "\nAlready up to date.\n");
    EXPECT_EQ(r.err, "");
    expectUntouched();
  }
}

TEST_F(Upgrade, ForceReinstallsThePublishedBuild) {
  publish(original_);
  auto r = run({"--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, header() + "\ndownloading " + assetURL() +
                       "\nchecksum verified\n\nUpgraded to kelvane-cli version 1.1.3\n");
  EXPECT_EQ(r.err, "");
  expectUntouched();
  EXPECT_EQ(testsupport::FileMode(exe_), 0755);
}

TEST_F(Upgrade, InstallsANewerBuild) {
  WriteFile(builds_ + "/checksums.txt", "");
  publish(kNewBuild);
  auto check = run({"--check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, header() + "\nAn upgrade is available. Run: kelvane-cli upgrade\n");
  expectUntouched();

  auto r = run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, header() + "\ndownloading " + assetURL() +
                       "\nchecksum verified\n\nUpgraded to kelvane-cli version 9.9.9\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(exe_), kNewBuild);
  EXPECT_EQ(testsupport::FileMode(exe_), 0755);
  EXPECT_EQ(stagedFiles(bin_), std::vector<std::string>{});
}

TEST_F(Upgrade, TargetVersionAndItsAbsence) {
  publish(kNewBuild, "", "2.0.0");
  auto missing = run({"--target", "0.0.1"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: could not read published checksums: " + base_ +
                             "/0.0.1/checksums.txt returned 404 Not Found\n");
  expectUntouched();

  auto r = run({"--target", "2.0.0", "--base-url", base_ + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, header() + "\ndownloading " + assetURL("2.0.0") +
                       "\nchecksum verified\n\nUpgraded to kelvane-cli version 9.9.9\n");
  EXPECT_EQ(ReadFile(exe_), kNewBuild);
}

// The 64-byte header of an ELF executable for 64-bit ARM, padded: verified by its digest
// like any build, refused by the kernel here.
std::string foreignELF() {
  std::string h(64, '\0');
  h.replace(0, 4, "\x7f" "ELF");
  h[4] = 2, h[5] = 1, h[6] = 1, h[16] = 2, h[18] = char(183), h[20] = 1, h[52] = 64;
  return h + std::string(4096, '\0');
}

TEST_F(Upgrade, ABuildThatDoesNotRunHereIsNotInstalled) {
  struct Case {
    const char* name;
    std::string build;
    std::string cause;
  } cases[] = {
      {"a text file", "this is not a program\n", "cannot start it: Exec format error"},
      {"a script that fails", "#!/bin/sh\necho broken >&2\nexit 2\n", "it exited with status 2: \"broken\""},
      {"a build for another processor", foreignELF(), "cannot start it: Exec format error"},
      {"another program", "#!/bin/sh\necho hello\n", "it printed \"hello\", not a version line of kelvane-cli"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.build);
    auto r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, header() + "\ndownloading " + assetURL() + "\nchecksum verified\n");
    EXPECT_EQ(r.err, "Error: the published build does not run here: " + c.cause + "\n");
    expectUntouched();
    // What is installed still works, and can still upgrade itself.
    auto v = testsupport::RunProcess(exe_, {"--version"}, {});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "kelvane-cli version 1.1.3\n");
  }
}

// Checksums files written by hand: invisible spaces around a good digest still match, a
// digest of the wrong length is never compared.
TEST_F(Upgrade, ChecksumLinesAreReadWholeOrNotAtAll) {
  const std::string sum = sumOf(exe_);
  struct Case {
    const char* name;
    std::string line;
    int status;
    std::string out;  // after the header
    std::string err;
  } cases[] = {
      {"byte order mark", "\xef\xbb\xbf" + sum + "  " + kAsset + "\n", 0, "\nAlready up to date.\n", ""},
      {"no-break spaces", sum + "\xc2\xa0\xc2\xa0" + kAsset + "\xc2\xa0\n", 0, "\nAlready up to date.\n", ""},
      {"63 hex digits", sum.substr(1) + "  " + kAsset + "\n", 1, "-",
       "Error: no published build for " + kAsset + ": its line in checksums.txt holds no SHA-256 digest\n"},
      {"65 hex digits", sum + "0  " + kAsset + "\n", 1, "-",
       "Error: no published build for " + kAsset + ": its line in checksums.txt holds no SHA-256 digest\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(builds_ + "/checksums.txt", c.line);
    for (const char* mode : {"--check", ""}) {
      SCOPED_TRACE(mode);
      auto r = run(*mode ? std::vector<std::string>{mode} : std::vector<std::string>{});
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.out, c.out == "-" ? "" : header() + c.out);
      EXPECT_EQ(r.err, c.err);
      expectUntouched();
    }
  }
}

TEST_F(Upgrade, TargetIsAVersionNameAndTheBaseURLKeepsItsQuery) {
  publishInstalledSumOnly();
  publish(kNewBuild, "", "x");
  for (std::string bad : {"../x", ".", "v1#f", "v1?a=1", "x/../x", "%2e%2e"}) {
    SCOPED_TRACE(bad);
    auto r = run({"--target", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: invalid target version " + base::Quote(bad) +
                         ": a version is one folder name, without \"/\", \"..\", \"#\", \"?\", \"%\" or blanks\n");
    expectUntouched();
  }
  // The query is the mirror's business (a signed link, say); the files stay in the path.
  auto r = run({"--check", "--base-url", base_ + "/?sig=abc#top"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, header() + "\nAlready up to date.\n");
}

TEST_F(Upgrade, FailuresLeaveTheInstalledExecutable) {
  const std::string wrong(64, 'a');
  publish(kNewBuild);
  const std::string newSum = sumOf(builds_ + "/" + kAsset);
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::string out;  // after the header; "-" for none at all
    std::string err;
  } cases[] = {
      {"checksum mismatch", [&] { publish(kNewBuild, wrong); }, "\ndownloading " + assetURL() + "\n",
       "Error: checksum mismatch: expected " + wrong + ", got " + newSum + "\n"},
      {"no checksums file", [&] { fs::remove_all(builds_ + "/checksums.txt"); }, "-",
       "Error: could not read published checksums: " + base_ + "/checksums.txt returned 404 Not Found\n"},
      {"no line for the asset", [&] { WriteFile(builds_ + "/checksums.txt", sumOf(exe_) + "  kelvane-cli\n"); }, "-",
       "Error: no published build for linux/amd64/kelvane-cli\n"},
      {"asset missing", [&] { fs::remove(builds_ + "/" + kAsset); },
       "\ndownloading " + assetURL() + "\n", "Error: " + assetURL() + " returned 404 Not Found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(kNewBuild);
    c.setUp();
    auto r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out == "-" ? "" : header() + c.out);
    EXPECT_EQ(r.err, c.err);
    expectUntouched();
  }
}

// Root ignores folder permissions, so these run the copy as another user when we are root.
TEST_F(Upgrade, FolderWithoutWritePermission) {
  publish(kNewBuild);
  int uid = ::geteuid() == 0 ? kNobody : -1;
  if (uid >= 0) {
    ASSERT_EQ(::chown(home_.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown((home_ + "/.config").c_str(), kNobody, kNobody), 0);
  } else {
    ::chmod(bin_.c_str(), 0555);
  }
  auto r = run({}, "", uid);
  ::chmod(bin_.c_str(), 0755);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, header() + "\ndownloading " + assetURL() + "\n");
  EXPECT_EQ(r.err, "Error: cannot write to " + bin_ + ": Permission denied" + kHintWrite + "\n");
  expectUntouched();
}

TEST_F(Upgrade, RenameRefusedInAStickyFolder) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the installed executable must belong to another user than the one upgrading";
  }
  publish(kNewBuild);
  // Anyone may add files to a sticky folder, but only a file's owner may replace it.
  ASSERT_EQ(::chmod(bin_.c_str(), 01777), 0);
  ASSERT_EQ(::chown(home_.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown((home_ + "/.config").c_str(), kNobody, kNobody), 0);
  auto r = run({}, "", kNobody);
  ::chmod(bin_.c_str(), 0755);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, header() + "\ndownloading " + assetURL() + "\nchecksum verified\n");
  EXPECT_EQ(r.err, "Error: cannot replace " + exe_ + ": Operation not permitted" + kHintReplace + "\n");
  expectUntouched();
}

TEST_F(Upgrade, ABuildOverTheSizeLimitIsRefusedAndNothingStays) {
  // A sparse file: 300 MiB announced and sent, next to no disk used.
  fs::create_directories(builds_ + "/linux/amd64");
  {
    int fd = ::open((builds_ + "/" + kAsset).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{300} << 20), 0);
    ::close(fd);
  }
  WriteFile(builds_ + "/checksums.txt", std::string(64, 'a') + "  " + kAsset + "\n");
  ProcessResult r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: published build is larger than 268435456 bytes\n");
  expectUntouched();
}

TEST_F(Upgrade, AKilledDownloadIsClearedByALaterUpgrade) {
  // An upgrade killed while the build is still arriving leaves its staged file behind...
  testsupport::StallingServer stalling(std::string(64, 'a') + "  " + kAsset + "\n", 10'000'000, 300'000);
  std::string base = stalling.URL("/tools"), upgrade = "upgrade", flag = "--base-url";
  std::string home = "HOME=" + home_, xdg = "XDG_CONFIG_HOME=" + home_ + "/.config";
  char* argv[] = {exe_.data(), upgrade.data(), flag.data(), base.data(), nullptr};
  char* envp[] = {home.data(), xdg.data(), nullptr};
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execve(exe_.c_str(), argv, envp);
    ::_exit(127);
  }
  std::vector<std::string> left;
  for (int i = 0; i < 3000 && left.empty(); ++i) {  // up to 30 s on a busy machine
    ::usleep(10'000);
    left = stagedFiles(bin_);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(left.size(), 1u) << "the download had begun";
  ASSERT_EQ(stagedFiles(bin_), left) << "a killed process cleans nothing up";

  // ...which the next upgrade removes once it is older than an hour.
  const time_t old = ::time(nullptr) - 2 * 3600;
  struct timespec ts[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (bin_ + "/" + left[0]).c_str(), ts, 0), 0);
  publish(kNewBuild);
  ProcessResult r = run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(exe_), kNewBuild);
  EXPECT_EQ(stagedFiles(bin_), std::vector<std::string>{});
}

}  // namespace
