#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cmd/app.h"
#include "db/database.h"
#include "support/tempdir.h"

namespace {

using testsupport::TempDir;
using testsupport::UmaskGuard;

// Restores the process's working directory when the test ends.
struct CwdGuard {
  explicit CwdGuard(const std::string& dir) : old(::getcwd(nullptr, 0)) { EXPECT_EQ(::chdir(dir.c_str()), 0); }
  ~CwdGuard() {
    if (::chdir(old) != 0) ADD_FAILURE() << "cannot return to " << old;
    ::free(old);
  }
  char* old;
};

TEST(OpenDatabase, ResolvesTheCachePathAndCreatesItsFolder) {
  struct Case {
    const char* name;
    std::string config, cache;  // "@" stands for the temp dir
    std::string wantCache;
    mode_t umask;
    std::string createdDir;  // a folder that did not exist, and its mode afterwards
    int wantMode;
  } cases[] = {
      {"relative, beside the config file", "@/conf/config.json", "kelvane-cli.cache", "@/conf/kelvane-cli.cache", 022,
       "@/conf", -1},
      {"relative with folders, cleaned", "@/conf/config.json", "sub/./x/../c.cache", "@/conf/sub/c.cache", 022,
       "@/conf/sub", 0700},
      {"a strict umask", "@/conf/config.json", "a/b/c.cache", "@/conf/a/b/c.cache", 077, "@/conf/a", 0700},
      {"no umask at all", "@/conf/config.json", "a/b/c.cache", "@/conf/a/b/c.cache", 0, "@/conf/a/b", 0700},
      {"absolute, unchanged", "@/conf/config.json", "@/abs//dir/c.cache", "@/abs//dir/c.cache", 022, "@/abs", 0700},
      {"bare config name: relative to the working directory", "config.json", "w/c.cache", "@/w/c.cache", 022, "@/w",
       0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "conf").c_str(), 0700), 0);  // the config folder exists, private
    auto at = [&](std::string s) { return s.starts_with("@") ? dir.path() + s.substr(1) : s; };
    UmaskGuard mask(c.umask);
    CwdGuard cwd(dir.path());

    cmd::App app;
    app.config = at(c.config);
    app.cache = at(c.cache);
    base::Result<void> r = app.openDatabase();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(app.cache, at(c.wantCache));
    ASSERT_NE(app.cacheHandle, nullptr);
    EXPECT_TRUE(testsupport::Exists(at(c.wantCache)));
    if (c.wantMode >= 0) {
      EXPECT_EQ(testsupport::FileMode(at(c.createdDir)), c.wantMode);
    }
    // The cache and the files SQLite keeps beside it while it is open are private too.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE(suffix);
      ASSERT_TRUE(testsupport::Exists(at(c.wantCache) + suffix));
      EXPECT_EQ(testsupport::FileMode(at(c.wantCache) + suffix), 0600);
    }
    EXPECT_TRUE(app.cacheHandle->Close());
  }
}

TEST(OpenDatabase, FailuresNameTheStepAndLeaveNoHandle) {
  struct Case {
    const char* name;
    std::string cache;  // under the temp dir, where "blocker" is a regular file and "dangling" a broken link
    std::string want;   // "@" stands for the temp dir
  } cases[] = {
      // A regular file in the path stops root as well as anyone: the folder is not "missing",
      // so nothing is created and the first statement reports it.
      {"folder path through a file", "blocker/c.cache",
       "failed to initialize cache: failed to initialize cache: reading schema version: unable to open database file"},
      {"not a database", "blocker",
       "failed to initialize cache: failed to initialize cache: reading schema version: file is not a database"},
      {"folder cannot be created", "dangling/sub/c.cache",
       "failed to create cache directory @/dangling/sub: mkdir @/dangling: File exists"},
      // SQLite would open these too and put its journal beside them (/dev/null-journal).
      {"a folder", "folder", "cache path @/folder is not a regular file"},
      {"a named pipe", "pipe", "cache path @/pipe is not a regular file"},
      {"a link to a device", "null", "cache path @/null is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testsupport::WriteFile(dir / "blocker", std::string(4096, 'x'));
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/null", (dir / "null").c_str()), 0);
    std::string want = c.want;
    if (size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, dir.path());
    if (size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, dir.path());

    cmd::App app;
    app.config = dir / "config.json";
    app.cache = c.cache;
    base::Result<void> r = app.openDatabase();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), want);
    EXPECT_EQ(app.cacheHandle, nullptr);
    EXPECT_EQ(app.cache, dir / c.cache) << "the resolved path is kept for later messages";
  }
}

// Runs `fn` as an ordinary user and returns its text: in a child process that drops to
// nobody when we are root (mode bits do not stop root), else right here.
std::string asOrdinaryUser(const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return fn();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0
                          ? fn()
                          : "cannot drop to nobody";
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST(OpenDatabase, UnwritableFolderFailsAtTheFirstStatement) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "ro").c_str(), 0555), 0);
  std::string got = asOrdinaryUser([&] {
    cmd::App app;
    app.config = dir / "config.json";
    app.cache = "ro/c.cache";
    base::Result<void> r = app.openDatabase();
    if (r) return std::string("opened");
    return r.error().text() + (app.cacheHandle ? " (handle set)" : "");
  });
  EXPECT_EQ(got,
            "failed to initialize cache: failed to initialize cache: reading schema version: unable to open database file");
  EXPECT_FALSE(testsupport::Exists(dir / "ro/c.cache"));
}

TEST(OpenDatabase, AnExistingFolderAndCacheKeepTheirModes) {
  TempDir dir;
  UmaskGuard mask(0);
  ASSERT_EQ(::mkdir((dir / "shared").c_str(), 0755), 0);
  cmd::App app;
  app.config = dir / "config.json";
  app.cache = "shared/c.cache";
  {
    auto first = db::OpenHandle(dir / "shared/c.cache");  // a cache made by another tool
    ASSERT_TRUE(first);
    ASSERT_TRUE(db::NewManager(std::move(*first)));
  }
  ASSERT_EQ(::chmod((dir / "shared/c.cache").c_str(), 0640), 0);
  base::Result<void> r = app.openDatabase();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(testsupport::FileMode(dir / "shared"), 0755);
  EXPECT_EQ(testsupport::FileMode(dir / "shared/c.cache"), 0640);
  EXPECT_TRUE(app.cacheHandle->Close());
}

}  // namespace
