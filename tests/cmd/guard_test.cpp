/*
 * Covers the lock that keeps two syncs of one domain off the same cache, and the check of an
 * upload URL. SyncLockPath derives the lock file's name from the cache path and the domain, and
 * LockSync takes the lock on that file. Since the lock is meant to work between processes, a
 * forked child holds it while the test tries to take it as well.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "cmd/guard.h"
#include "support/tempdir.h"

namespace {

using testsupport::TempDir;

TEST(SyncLockPath, NamedForTheCacheAndTheDomain) {
  struct Case {
    std::string domain, want;
  } cases[] = {
      {"team-archive", "/c/kelvane-cli.cache.team-archive.lock"},
      {"Example.ORG", "/c/kelvane-cli.cache.Example.ORG.lock"},  // the domain as typed: its own lock
      {"a/../b c", "/c/kelvane-cli.cache.a%2F..%2Fb%20c.lock"},   // never a path of its own
      {"caf\xc3\xa9", "/c/kelvane-cli.cache.caf%C3%A9.lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    EXPECT_EQ(cmd::SyncLockPath("/c/kelvane-cli.cache", c.domain), c.want);
  }

  // Too long for one name: cut, and still one lock per domain.
  const std::string a = cmd::SyncLockPath("/c/x.cache", std::string(300, 'd') + "a");
  const std::string b = cmd::SyncLockPath("/c/x.cache", std::string(300, 'd') + "b");
  // The two domains differ only in their 301st character, which the cut removes, so the shortened
  // name has to tell them apart in some other way.
  EXPECT_NE(a, b);
  for (const std::string& p : {a, b}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(p.rfind("/c/x.cache.ddd", 0), 0u);
    // Without the three characters of /c/ the name is 255 bytes long, the usual limit for one file
    // name on Linux.
    EXPECT_EQ(p.size() - 3, 255u);
    EXPECT_EQ(p.substr(p.size() - 5), ".lock");
  }
}

// The lock is taken at once or refused at once, names the holder, and is free again when its
// holder is gone, however it went.
TEST(LockSync, OneHolderPerCacheAndDomain) {
  TempDir dir;
  const std::string cache = dir / "c.cache";
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = cmd::LockSync(cache, "d.org");
    char c = held ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Waits for the child's answer, so the parent cannot try the lock first. The child then blocks
  // on done, to which nothing is written, and keeps the lock until it is killed.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  auto second = cmd::LockSync(cache, "d.org");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "another sync for d.org is using " + cache + " (pid " + std::to_string(child) +
                                       "); wait for it or pass another --cache");
  auto other = cmd::LockSync(cache, "other.org");
  EXPECT_TRUE(other) << other.error().text();

  ::kill(child, SIGKILL);
  // kill only sends the signal; once waitpid returns the child is gone, and the lock can be taken
  // again.
  int status = 0;
  ::waitpid(child, &status, 0);
  auto after = cmd::LockSync(cache, "d.org");
  EXPECT_TRUE(after) << after.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(cmd::SyncLockPath(cache, "d.org").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST(CheckUploadURL, RefusesWhatDoesNotParse) {
  EXPECT_TRUE(cmd::CheckUploadURL("http://127.0.0.1:8080/v1/upload?x=1"));
  EXPECT_TRUE(cmd::CheckUploadURL("https://[::1]:8443/v1/upload"));
  auto r = cmd::CheckUploadURL("http://[::1:8080/v1/upload");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "invalid upload URL \"http://[::1:8080/v1/upload\": parse \"http://[::1:8080/v1/upload\": missing ']' in "
            "host");
}

}  // namespace
