#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace {

using testsupport::FileMode;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(ReadAll, HoldsTheBoundForFilesAndPipes) {
  TempDir dir;
  const std::string path = dir / "f";
  struct Case {
    const char* name;
    size_t size, bound;
    bool fits;
  } cases[] = {
      {"empty", 0, 0, true},
      {"at the bound", 40000, 40000, true},
      {"one byte over", 40001, 40000, false},
      {"no bound", 60000, SIZE_MAX, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content(c.size, 'x');
    WriteFile(path, content);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto got = base::ReadAll(fd, path, c.bound);
    ::close(fd);
    if (c.fits) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, content);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(base::ErrTooLarge()));
    }

    // A pipe has no size to check first: the bound holds while reading. (Each content fits
    // in the pipe's buffer, so it is written whole before the read.)
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_TRUE(base::WriteAll(p[1], content, "pipe").has_value());
    ::close(p[1]);
    auto piped = base::ReadAll(p[0], "pipe", c.bound);
    ::close(p[0]);
    EXPECT_EQ(piped.has_value(), c.fits);
    if (piped) {
      EXPECT_EQ(*piped, content);
    }
  }
}

TEST(ReadAllWriteAll, ReportTheFailedCallWithTheName) {
  TempDir dir;
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto got = base::ReadAll(fd, "the folder");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "read the folder: Is a directory");
  ::close(fd);

  WriteFile(dir / "f", "");
  fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto wrote = base::WriteAll(fd, "abc", "f");
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error().text(), "write f: Bad file descriptor");
  ::close(fd);
}

TEST(StagedFile, CommitReplacesTheTargetWithExactlyTheMode) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    // The folder is made before the umask: under 0277 it would be read-only, which only root
    // could still write in.
    TempDir dir;
    testsupport::UmaskGuard um(mask);
    WriteFile(dir / "target", "old content");
    auto f = base::StagedFile::Create(dir.path(), ".target.tmp-", 0640);
    ASSERT_TRUE(f.has_value()) << f.error().text();
    const std::string staged = f->Path();
    EXPECT_EQ(staged.rfind(dir / ".target.tmp-", 0), 0u);
    EXPECT_EQ(FileMode(staged), 0640);
    ASSERT_TRUE(f->Write("new ").has_value());
    ASSERT_TRUE(f->Write("content").has_value());
    EXPECT_EQ(ReadFile(dir / "target"), "old content");  // nothing shows before the rename
    auto r = f->Commit(dir / "target");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(ReadFile(dir / "target"), "new content");
    EXPECT_EQ(FileMode(dir / "target"), 0640);
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"target"});
  }
}

TEST(StagedFile, RemovedUnlessCommittedOrKept) {
  TempDir dir;
  std::string dropped, kept;
  {
    auto a = base::StagedFile::Create(dir.path(), "a-", 0600);
    auto b = base::StagedFile::Create(dir.path(), "b-", 0600);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(b->Write("stays").has_value());
    dropped = a->Path();
    kept = b->Keep();
    EXPECT_EQ(ListDir(dir.path()).size(), 2u);
  }
  EXPECT_FALSE(testsupport::Exists(dropped));
  EXPECT_EQ(ReadFile(kept), "stays");

  // A rename that fails (a folder in the way) removes the staged file and names both paths.
  ASSERT_EQ(::mkdir((dir / "busy").c_str(), 0700), 0);
  WriteFile(dir / "busy/inside", "");
  auto f = base::StagedFile::Create(dir.path(), "c-", 0600);
  ASSERT_TRUE(f.has_value());
  const std::string staged = f->Path();
  auto r = f->Commit(dir / "busy");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text().rfind("rename " + staged + " " + (dir / "busy") + ": ", 0), 0u) << r.error().text();
  EXPECT_FALSE(testsupport::Exists(staged));

  auto missing = base::StagedFile::Create(dir / "nowhere", "d-", 0600);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "create temporary file in " + (dir / "nowhere") + ": No such file or directory");
}

}  // namespace
