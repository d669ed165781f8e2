/*
 * Runs walker::FindFiles over real temporary trees and checks which files it lists, in what order,
 * with what size and time, and when it fails as a whole. Small helpers make what a plain file
 * write cannot, such as fixed times and sockets. The test of an unreadable folder walks in an
 * unprivileged child process, whose result comes back as one string. The test of a changing tree
 * shares vanishRoot with a hook that alters the tree during the walk, so the root must be set
 * before the hook is installed.
 */
#include "walker/walker.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/sys.h"
#include "support/deeptree.h"
#include "support/tempdir.h"
#include "support/unprivileged.h"
#include "walker/testing.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// Keeps the walk's order, so comparing the result checks the order as well as the set of files.
std::vector<std::string> paths(const std::vector<walker::FileInfo>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Path);
  return out;
}

// A failed ASSERT returns from this helper only; the calling test carries on, already marked as
// failed.
void setMTime(const std::string& path, time_t sec, long nsec) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << std::strerror(errno);
}

// Binding is what creates the socket file, so the descriptor is not needed afterwards.
void makeSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // Strictly less, because strcpy also writes the terminating zero.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);  // the socket file stays
}

// Names are compared folder by folder, not as whole paths: the folder a comes before a-b.txt and
// a.txt, and its contents take its place. Sorting whole paths would put a/z.txt after a.txt, since
// '/' is above '-' and '.'.
TEST(FindFilesTest, ListsRegularFilesDepthFirstInByteOrderAndFollowsNoLink) {
  TempDir t;
  const std::string root = t / "root";
  WriteFile(root + "/b.txt", "bb");
  WriteFile(root + "/a.txt", "a");
  WriteFile(root + "/a/z.txt", "zzz");
  WriteFile(root + "/a-b.txt", "");  // sorts between the folder a and a.txt, not after a/z.txt
  WriteFile(root + "/B.txt", "B");
  WriteFile(root + "/\xc3\xa9.txt", "e");  // bytes above 0x7f sort after every ASCII name
  WriteFile(root + "/.env", "SECRET=1");
  WriteFile(root + "/.git/config", "[core]");
  // Folders without files leave no trace in the list.
  std::filesystem::create_directories(root + "/only-folders/x/y");
  WriteFile(t / "outside/secret.txt", "out");
  // Four kinds of link follow: absolute, relative, to a folder outside the root, and dangling.
  // None may appear, nor may secret.txt be reached through one.
  ASSERT_EQ(::symlink((root + "/a.txt").c_str(), (root + "/link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink("a.txt", (root + "/relative-link").c_str()), 0);
  ASSERT_EQ(::symlink((t / "outside").c_str(), (root + "/link-to-outside").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (root + "/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);
  makeSocket(root + "/sock");
  setMTime(root + "/a.txt", 1700000000, 999999999);  // the fraction is dropped
  // The time is -2 s plus half a second, that is -1.5 s. Rounding down gives -2, where cutting off
  // the fraction would give -1.
  setMTime(root + "/b.txt", -2, 500000000);           // before 1970: whole seconds round down

  auto files = walker::FindFiles(root);
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ(paths(*files), (std::vector<std::string>{
                               root + "/.env", root + "/.git/config", root + "/B.txt", root + "/a/z.txt",
                               root + "/a-b.txt", root + "/a.txt", root + "/b.txt", root + "/\xc3\xa9.txt"}));
  std::vector<int64_t> sizes;
  for (const auto& f : *files) sizes.push_back(f.Size);
  EXPECT_EQ(sizes, (std::vector<int64_t>{8, 6, 1, 3, 0, 1, 2, 1}));
  // Places 5 and 6 of the list above are a.txt and b.txt.
  EXPECT_EQ((*files)[5].ModTime, 1700000000);
  EXPECT_EQ((*files)[6].ModTime, -2);
}

// Having nothing to list is a success with an empty list, not an error.
TEST(FindFilesTest, RootsWithoutFiles) {
  TempDir t;
  std::filesystem::create_directories(t / "empty");
  std::filesystem::create_directories(t / "folders/a/b");
  std::filesystem::create_directories(t / "folders/c");
  // Gives the link something to reveal: if a root that is a link were followed, this file would be
  // listed.
  WriteFile(t / "target/file.txt", "x");
  ASSERT_EQ(::symlink((t / "target").c_str(), (t / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0644), 0);
  for (const char* name : {"empty", "folders", "link", "fifo"}) {
    SCOPED_TRACE(name);
    auto files = walker::FindFiles(t / name);
    ASSERT_TRUE(files) << files.error().text();
    // The message is built only when the check fails, and then front() has an element to read.
    EXPECT_TRUE(files->empty()) << files->front().Path;
  }
}

// A root with a trailing slash must not lead to a double slash in the paths.
TEST(FindFilesTest, PathsJoinTheRootAsGiven) {
  TempDir t;
  WriteFile(t / "r/sub/f.txt", "x");
  struct Case {
    std::string root, want;
  } cases[] = {
      {t / "r", t / "r/sub/f.txt"},
      {t / "r/", t / "r/sub/f.txt"},
      {t / "r/sub/f.txt", t / "r/sub/f.txt"},  // a file as the root is itself the list
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    auto files = walker::FindFiles(c.root);
    ASSERT_TRUE(files) << files.error().text();
    EXPECT_EQ(paths(*files), std::vector<std::string>{c.want});
  }
}

// A missing root is an error, unlike an entry that vanishes after its folder was listed, which is
// passed over.
TEST(FindFilesTest, MissingRootFailsNamingIt) {
  TempDir t;
  auto files = walker::FindFiles(t / "missing");
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().text(), "lstat " + (t / "missing") + ": " + std::strerror(ENOENT));
  EXPECT_EQ(base::ErrnoOf(files.error()), ENOENT);
}

// The result of FindFiles in a child process that runs without root's rights (mode bits do
// not stop root), or a reason to skip.
struct Unprivileged {
  // When this is set, the walk gave no usable result and the other fields keep their defaults.
  std::string skip;
  bool ok = false;
  int err = 0;
  std::string text;
};

// The child answers with one string: "O" for success, "S " and a reason to skip, or "E", the
// errno, a space and the error text.
Unprivileged findFilesUnprivileged(const std::string& root) {
  auto child = testsupport::RunUnprivileged([&] {
    // Asked in the child, with its rights. Without this, a temporary folder closed to that user
    // would look like a failure of the walk.
    if (::access(root.substr(0, root.rfind('/')).c_str(), X_OK) != 0) {
      return "S the unprivileged user cannot reach the temporary folder " + root;
    }
    auto files = walker::FindFiles(root);
    return files ? std::string("O") : "E" + std::to_string(base::ErrnoOf(files.error())) + " " + files.error().text();
  });
  if (!child.text) return {child.skip};
  const std::string& msg = *child.text;
  if (msg.empty()) return {"the child reported nothing"};
  if (msg[0] == 'S') return {msg.substr(2)};
  Unprivileged r;
  if (msg[0] == 'O') {
    r.ok = true;
    return r;
  }
  // The first space ends the number; later ones belong to the text. For "E13 open x", sp is 3, so
  // "13" goes to err and "open x" to text.
  auto sp = msg.find(' ');
  r.err = std::atoi(msg.substr(1, sp - 1).c_str());
  r.text = msg.substr(sp + 1);
  return r;
}

TEST(FindFilesTest, UnreadableFolderFailsTheWholeWalk) {
  TempDir t;
  const std::string root = t / "root";
  WriteFile(root + "/a.txt", "a");
  WriteFile(root + "/b/c.txt", "c");
  WriteFile(root + "/locked/hidden.txt", "h");
  WriteFile(root + "/z.txt", "z");
  // Everything readable by anyone except the one folder; the files found before it must not
  // come back as a partial list.
  for (const auto& dir : {t.path(), root, root + "/b"}) ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  for (const auto& f : {"/a.txt", "/b/c.txt", "/z.txt"}) ASSERT_EQ(::chmod((root + f).c_str(), 0644), 0);
  // The execute bits let others pass through the folder, but without the read bit they cannot list
  // it.
  ASSERT_EQ(::chmod((root + "/locked").c_str(), 0311), 0);  // enterable, not listable

  auto r = findFilesUnprivileged(root);
  if (!r.skip.empty()) GTEST_SKIP() << r.skip;
  ASSERT_FALSE(r.ok) << "the walk succeeded through an unreadable folder";
  EXPECT_EQ(r.text, "open " + root + "/locked: " + std::strerror(EACCES));
  EXPECT_EQ(r.err, EACCES);

  // Opened up again, so that the second error can come only from the root itself.
  ASSERT_EQ(::chmod((root + "/locked").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0311), 0);
  r = findFilesUnprivileged(root);
  // The first run already showed that the child can run and reach the folder, so a skip now counts
  // as a failure.
  ASSERT_TRUE(r.skip.empty()) << r.skip;
  EXPECT_EQ(r.text, "open " + root + ": " + std::strerror(EACCES));
}

// Global because the hook is a plain function that receives only the folder's path.
std::string vanishRoot;

// Acts only on the listing of the root, when the walk already holds the old names but has yet to
// visit them. Listings of deeper folders change nothing.
void changeTreeAfterListing(const std::string& folder) {
  if (folder != vanishRoot) return;
  // With an error code, remove reports trouble here instead of throwing through the walk that
  // called the hook.
  std::error_code ec;
  std::filesystem::remove(vanishRoot + "/gone.txt", ec);
  std::filesystem::remove_all(vanishRoot + "/gone-folder", ec);
  std::filesystem::remove_all(vanishRoot + "/now-a-file", ec);
  WriteFile(vanishRoot + "/now-a-file", "was a folder");
  std::filesystem::remove(vanishRoot + "/now-a-link", ec);
  ::symlink("keep.txt", (vanishRoot + "/now-a-link").c_str());
}

// Names that are gone are passed over, the folder turned into a file is listed as a file, and the
// file turned into a link is left out.
TEST(FindFilesTest, EntriesChangedAfterTheListingAreTakenAsTheyAreNow) {
  TempDir t;
  vanishRoot = t / "root";
  WriteFile(vanishRoot + "/gone.txt", "1");
  WriteFile(vanishRoot + "/gone-folder/inner.txt", "2");
  WriteFile(vanishRoot + "/keep.txt", "3");
  WriteFile(vanishRoot + "/now-a-file/inner.txt", "4");
  WriteFile(vanishRoot + "/now-a-link", "5");
  walker::SetListedHookForTesting(changeTreeAfterListing);
  auto files = walker::FindFiles(vanishRoot);
  // Removed before the first assertion, since a failed ASSERT would return and leave the hook in
  // place for later tests.
  walker::SetListedHookForTesting(nullptr);
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ(paths(*files), (std::vector<std::string>{vanishRoot + "/keep.txt", vanishRoot + "/now-a-file"}));
}

// Trees deeper than the open-file limit and paths far beyond PATH_MAX, side by side with
// ordinary files that must keep their places in the order.
TEST(FindFilesTest, DeepTreesAndLongPathsUnderALowDescriptorLimit) {
  TempDir t;
  const std::string root = t / "root";
  WriteFile(root + "/a.txt", "a");
  WriteFile(root + "/z.txt", "z");
  // Declared after the TempDir and so destroyed before it: the deep tree is removed first, even
  // when an assertion ends the test early.
  struct Cleanup {
    std::string path;
    ~Cleanup() { testsupport::RemoveTree(path); }
  } cleanup{root};
  // A file half-way down and one at the bottom of each chain; the folder sorts before "f...".
  auto chain = [&](const std::string& segment, int levels) {
    std::string half;
    std::string deepest = testsupport::MakeDeepTree(root, levels, segment, [&](int fd, int level) {
      // Written relative to the open folder, because the full path can be too long for a system
      // call.
      if (level == levels / 2 || level == levels) testsupport::WriteFileAt(fd, "f" + std::to_string(level) + ".txt");
    });
    for (int i = 0; i < levels / 2; ++i) half += (half.empty() ? "" : "/") + segment;
    // The deepest file comes first, as the walk meets it before the one half-way down.
    return std::vector<std::string>{root + "/" + deepest + "/f" + std::to_string(levels) + ".txt",
                                    root + "/" + half + "/f" + std::to_string(levels / 2) + ".txt"};
  };
  std::vector<std::string> longPath = chain(std::string(200, 'L'), 30);  // about 6,000 bytes
  std::vector<std::string> deep = chain("d", 500);                       // far deeper than 64 descriptors
  // By first letter: 'L' sorts before 'a', and 'd' falls between a.txt and z.txt.
  std::vector<std::string> want{longPath[0], longPath[1], root + "/a.txt", deep[0], deep[1], root + "/z.txt"};
  ASSERT_GT(longPath[0].size(), 5000u);

  // Starts as an error so that it can be declared outside the block, which ends the low limit
  // before the checks and the cleanup run.
  base::Result<std::vector<walker::FileInfo>> files = base::Error("not run");
  {
    testsupport::FdLimit limit(64);
    files = walker::FindFiles(root);
  }
  // Cut to 300 bytes, since an error may quote a path of thousands.
  ASSERT_TRUE(files) << files.error().text().substr(0, 300);
  EXPECT_EQ(paths(*files), want);
}

}  // namespace
