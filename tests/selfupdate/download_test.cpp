// The release check and the download against a scripted loopback server.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "http/client.h"
#include "selfupdate/internal.h"
#include "support/scripted_server.h"
#include "support/stalling_server.h"
#include "support/tempdir.h"

namespace {

using testsupport::Reply;
using testsupport::ScriptedAnswer;
using testsupport::ScriptedServer;
using testsupport::TempDir;

// Names the build in two places: a line of the checksums file ends with it, and the download URL
// is the release folder plus this path. The tests also expect "linux" and "amd64" from Check, so
// they pass only when built for that platform.
const std::string kAsset = "linux/amd64/kelvane-cli";

// Check hashes the running executable, which here is the test program itself, so a checksums file
// naming this digest means "up to date".
std::string ownSum() {
  auto exe = selfupdate::executablePath();
  return *selfupdate::sha256File(*exe);
}

// The cast to unsigned char is needed because toupper is undefined for a negative char.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Names in `dir` that look like a staged download.
std::vector<std::string> stagedFiles(const std::string& dir) {
  // A folder that cannot be opened gives an empty list. Names come in the order of readdir, which
  // is unspecified, so a caller expecting several must sort them.
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      // Finding the prefix with rfind at position 0 tests how the name starts. Folders with such a
      // name are listed as well as files.
      if (std::string(e->d_name).rfind(".kelvane-cli-upgrade-", 0) == 0) out.push_back(e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

TEST(Check, ComparesTheRunningExecutableWithThePublishedDigest) {
  const std::string sum = ownSum();
  const std::string other(64, '0');
  // The first case shows that the digest comparison ignores letter case, the second that trailing
  // slashes of the base collapse: "/tools//" still asks for "/tools/checksums.txt". In the last
  // case the running digest is listed first and another one after it, so the build counts as
  // outdated.
  struct Case {
    const char* name;
    std::string base, version, checksums;
    bool upToDate;
    std::string wantPath;  // requested path of the checksums file
  } cases[] = {
      {"same digest, upper-cased", "/tools", "", upper(sum) + "  " + kAsset + "\n", true, "/tools/checksums.txt"},
      {"other digest, trailing slashes", "/tools//", "", other + "  " + kAsset + "\n", false, "/tools/checksums.txt"},
      {"version directory", "/tools/", "1.0.0", "other  x\n" + sum + "  " + kAsset + "\n", true,
       "/tools/1.0.0/checksums.txt"},
      {"last entry wins", "/tools", "", sum + "  " + kAsset + "\n" + other + "  " + kAsset + "\n", false, "/tools/checksums.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer srv;
    srv.Push(Reply(200, "OK", c.checksums));
    auto st = selfupdate::Check({srv.URL(c.base), c.version});
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->UpToDate, c.upToDate);
    EXPECT_EQ(st->CurrentSum, sum);
    EXPECT_EQ(st->Platform, "linux");
    EXPECT_EQ(st->Arch, "amd64");
    EXPECT_EQ(st->ExecutablePath, *selfupdate::executablePath());
    // Cutting the 13 characters of the file name leaves the release folder:
    // "/tools/1.0.0/checksums.txt" becomes "/tools/1.0.0/", and the build must be looked for under
    // that same folder.
    std::string dirURL = srv.URL(c.wantPath.substr(0, c.wantPath.size() - std::string("checksums.txt").size()));
    EXPECT_EQ(st->DownloadURL, dirURL + kAsset);
    auto reqs = srv.Requests();
    // Exactly one request: checking reads the checksums file and must not fetch the build.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, c.wantPath);
  }
}

TEST(Check, Failures) {
  const std::string sum = ownSum();
  // One server serves all the cases because the expected messages contain its address. An answer
  // is queued just before each Check, which keeps answers and cases in step.
  ScriptedServer srv;
  const std::string url = srv.URL("/tools/checksums.txt");
  // Only the first MiB of the checksums file counts.
  std::string pastCap = std::string(1 << 20, '#') + "\n" + sum + "  " + kAsset + "\n";
  // A 204 fails although it is a 2xx status. In "no entry" the first line has the right digest and
  // path but a " *" separator, which does not count, and the second is for another architecture.
  // In the last case the 1048576 '#' characters fill the whole MiB, so the valid entry behind them
  // is not seen.
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    std::string want;
  } cases[] = {
      {"404", Reply(404, "Not Found", "no such file"),
       "could not read published checksums: " + url + " returned 404 Not Found"},
      {"204", Reply(204, "No Content"), "could not read published checksums: " + url + " returned 204 No Content"},
      {"no entry", Reply(200, "OK", sum + " *" + kAsset + "\n" + sum + "  linux/arm64/kelvane-cli\n"),
       "no published build for linux/amd64/kelvane-cli"},
      {"entry past the first MiB", Reply(200, "OK", pastCap), "no published build for linux/amd64/kelvane-cli"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.Push(c.answer);
    auto st = selfupdate::Check({srv.URL("/tools")});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
  }
}

TEST(Check, UnreachableServer) {
  std::string base;
  {
    // The inner scope destroys the server before the check, leaving an address that was valid but
    // has nobody listening.
    ScriptedServer gone;
    base = gone.URL("/tools");
  }
  auto st = selfupdate::Check({base});
  ASSERT_FALSE(st);
  const std::string url = base + "/checksums.txt";
  // Only the start of the message is compared, since the reason after the last colon comes from
  // the failed connection.
  EXPECT_EQ(st.error().text().rfind("could not read published checksums: could not reach " + url + ": Get \"" + url + "\": ", 0), 0u)
      << st.error().text();
}

// A checked status whose executable is a stand-in in a temporary folder.
struct Installed {
  TempDir dir;
  selfupdate::Status st;
  // Fills in by hand the fields Download is given here, so these tests need no Check and no
  // checksums answer. The file's content is a marker that shows whether the installed build was
  // replaced.
  explicit Installed(const std::string& url, const std::string& publishedSum) {
    st.ExecutablePath = dir / "kelvane-cli";
    testsupport::WriteFile(st.ExecutablePath, "installed build");
    ::chmod(st.ExecutablePath.c_str(), 0755);
    st.DownloadURL = url;
    st.PublishedSum = publishedSum;
  }
  // A failed Download must leave all three as they were. An empty stagedPath matters as much as
  // the missing file, because Apply and StagedVersion go by it.
  void expectUntouched() const {
    EXPECT_EQ(testsupport::ReadFile(st.ExecutablePath), "installed build");
    EXPECT_EQ(stagedFiles(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(st.stagedPath, "");
  }
};

// Uses the module's own sha256File, so these tests cover how digests are compared, not whether the
// hash is computed correctly.
std::string sumOf(const std::string& content) {
  TempDir d;
  testsupport::WriteFile(d / "f", content);
  return *selfupdate::sha256File(d / "f");
}

TEST(Download, StagesAVerifiedExecutableBesideTheInstalledOne) {
  // Small bodies stay in memory until the status is known; large ones stream to disk.
  for (size_t size : {size_t{0}, size_t{1000}, size_t{300000}}) {
    SCOPED_TRACE(size);
    // Size 0 is an edge case: an empty body whose digest matches is staged like any other.
    std::string build(size, 'b');
    ScriptedServer srv;
    srv.Push(Reply(200, "OK", build));
    Installed in(srv.URL("/tools/" + kAsset), sumOf(build));
    ASSERT_TRUE(selfupdate::Download({}, in.st));
    auto staged = stagedFiles(in.dir.path());
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(in.st.stagedPath, in.dir / staged[0]);
    EXPECT_NE(staged[0].find_first_not_of("0123456789", std::string(".kelvane-cli-upgrade-").size()), 0u);
    // The search starts behind the prefix, so npos means that nothing but digits follows it.
    EXPECT_EQ(staged[0].find_first_not_of("0123456789", std::string(".kelvane-cli-upgrade-").size()), std::string::npos);
    EXPECT_EQ(testsupport::ReadFile(in.st.stagedPath), build);
    // The staged file must already be executable: StagedVersion runs it, and Apply renames it into
    // place with the mode it has.
    EXPECT_EQ(testsupport::FileMode(in.st.stagedPath), 0755);
    EXPECT_EQ(testsupport::ReadFile(in.st.ExecutablePath), "installed build");
  }
}

TEST(Download, FailuresLeaveNothingBehind) {
  const std::string build(300000, 'b');
  const std::string sum = sumOf(build);
  std::string gone;
  {
    ScriptedServer s;
    gone = s.URL("/tools/" + kAsset);
  }
  ScriptedAnswer broken = Reply(200, "OK", build);
  broken.closeAfter = 100000;
  ScriptedAnswer slow = Reply(200, "OK", build);
  // Longer than the one-second limit of the client below, so the client gives up before the answer
  // comes.
  slow.delay = std::chrono::seconds(3);
  // The wording tells how far the exchange got: "could not download" when no answer arrived,
  // "download failed" when the body broke off after it had begun. A 206 is refused even though it
  // carries the full build.
  struct Case {
    const char* name;
    std::optional<ScriptedAnswer> answer;  // nullopt: nobody listens
    std::string publishedSum;
    std::string wantPrefix;  // "URL" stands for the download URL
  } cases[] = {
      {"mismatch", Reply(200, "OK", build), std::string(64, 'f'),
       "checksum mismatch: expected " + std::string(64, 'f') + ", got " + sum},
      {"404", Reply(404, "Not Found", "gone"), sum, "URL returned 404 Not Found"},
      {"large 404", Reply(404, "Not Found", build), sum, "URL returned 404 Not Found"},
      {"206", Reply(206, "Partial Content", build), sum, "URL returned 206 Partial Content"},
      {"closed mid-body", broken, sum, "download failed: Get \"URL\": "},
      {"no answer in time", slow, sum, "could not download URL: Get \"URL\": "},
      {"nobody listening", std::nullopt, sum, "could not download URL: Get \"URL\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer srv;
    std::string url = gone;
    if (c.answer) {
      srv.Push(*c.answer);
      url = srv.URL("/tools/" + kAsset);
    }
    Installed in(url, c.publishedSum);
    // Passed as the third option. The first two, base and version, stay empty because the address
    // is already in the status.
    http::Client quick(std::chrono::milliseconds(1000));
    auto r = selfupdate::Download({"", "", &quick}, in.st);
    ASSERT_FALSE(r);
    std::string want = c.wantPrefix;
    // Each replacement removes one "URL", and the loop ends because the real address does not
    // contain that text in capitals.
    for (size_t p; (p = want.find("URL")) != std::string::npos;) want.replace(p, 3, url);
    EXPECT_EQ(r.error().text().substr(0, want.size()), want) << r.error().text();
    in.expectUntouched();
  }
}

TEST(Download, FolderThatCannotBeWritten) {
  ScriptedServer srv;
  srv.Push(Reply(200, "OK", "build"));
  TempDir dir;
  selfupdate::Status st;
  // The folder "missing" is never created, so staging fails with ENOENT. That message carries no
  // advice about permissions, unlike the one for a denied folder below.
  st.ExecutablePath = dir / "missing/kelvane-cli";
  st.DownloadURL = srv.URL("/tools/" + kAsset);
  st.PublishedSum = sumOf("build");
  auto r = selfupdate::Download({}, st);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot write to " + (dir / "missing") + ": No such file or directory");

  if (::geteuid() == 0) GTEST_SKIP() << "root writes to any folder; the end-to-end test covers this as another user";
  Installed in(srv.URL("/tools/" + kAsset), sumOf("build"));
  srv.Push(Reply(200, "OK", "build"));
  ::chmod(in.dir.path().c_str(), 0555);
  // The mode is put back right after the call, ahead of the assertion: ASSERT_FALSE leaves the
  // test when it fails, and entries of a folder without write permission cannot be deleted.
  r = selfupdate::Download({}, in.st);
  ::chmod(in.dir.path().c_str(), 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot write to " + in.dir.path() +
                                  ": Permission denied\nkelvane-cli is installed in a directory you do not own. Re-run "
                                  "with elevated permissions, or reinstall with the install script into a directory "
                                  "you own");
  in.expectUntouched();
}

TEST(Download, ABuildBeyondTheLimitIsRefusedAndNothingStays) {
  // Past the bytes held in memory, so a staged file exists when the limit is crossed.
  const std::string build(300000, 'b');
  // 299999 is one byte less than the build, so it pins the exact boundary; 100000 is crossed well
  // before the end.
  for (int64_t limit : {int64_t{100000}, int64_t{299999}}) {
    SCOPED_TRACE(limit);
    ScriptedServer srv;
    srv.Push(Reply(200, "OK", build));
    // The published digest matches the whole build, so only its size can make the download fail.
    Installed in(srv.URL("/tools/" + kAsset), sumOf(build));
    selfupdate::Options opts;
    opts.MaxBuildBytes = limit;
    auto r = selfupdate::Download(opts, in.st);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "published build is larger than " + std::to_string(limit) + " bytes");
    in.expectUntouched();
  }
  // The default is 256 MiB (256 * 1024 * 1024).
  EXPECT_EQ(selfupdate::Options{}.MaxBuildBytes, int64_t{268435456});
}

TEST(Download, StagedFilesOlderThanAnHourAreRemovedFirst) {
  ScriptedServer srv;
  srv.Push(Reply(200, "OK", "build"));
  Installed in(srv.URL("/tools/" + kAsset), sumOf("build"));
  const time_t now = ::time(nullptr);
  // Sets access and modification time alike. Call it after writing the file, since writing would
  // make the file new again. A failed ASSERT inside leaves only the lambda, not the test.
  auto age = [&](const std::string& name, time_t secondsAgo) {
    struct timespec ts[2] = {{now - secondsAgo, 0}, {now - secondsAgo, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (in.dir / name).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << name;
  };
  testsupport::WriteFile(in.dir / ".kelvane-cli-upgrade-111", "left by a killed upgrade");
  age(".kelvane-cli-upgrade-111", 2 * 3600);
  testsupport::WriteFile(in.dir / ".kelvane-cli-upgrade-222", "maybe another upgrade running now");
  // 600 seconds is below the 3600 second limit, so this file stays; the 7200 seconds of the others
  // are above it, and what saves those is being a folder or lacking the prefix.
  age(".kelvane-cli-upgrade-222", 10 * 60);
  ASSERT_EQ(::mkdir((in.dir / ".kelvane-cli-upgrade-dir").c_str(), 0700), 0);  // not ours to remove
  age(".kelvane-cli-upgrade-dir", 2 * 3600);
  testsupport::WriteFile(in.dir / "notes.txt", "old");
  age("notes.txt", 2 * 3600);

  ASSERT_TRUE(selfupdate::Download({}, in.st));
  std::vector<std::string> staged = stagedFiles(in.dir.path());
  // stagedPath is a full path while stagedFiles returns bare names, hence BaseName. Both lists are
  // sorted because the digits of the new name vary.
  std::vector<std::string> want{base::BaseName(in.st.stagedPath), ".kelvane-cli-upgrade-222",
                                ".kelvane-cli-upgrade-dir"};
  std::sort(staged.begin(), staged.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(staged, want) << "the one left by a killed upgrade is gone; the new download is there";
  EXPECT_TRUE(testsupport::Exists(in.dir / "notes.txt"));
}

TEST(Download, AStalledDownloadTimesOutAndLeavesNothing) {
  // Past the bytes held in memory, so the staged file exists when the answer stops coming.
  testsupport::StallingServer srv("", 10'000'000, 200'000);
  // Any digest will do here: the body never completes, so there is nothing to compare it with.
  Installed in(srv.URL("/tools/" + kAsset), sumOf("x"));
  http::Client quick(std::chrono::milliseconds(1000));
  auto r = selfupdate::Download({"", "", &quick}, in.st);
  ASSERT_FALSE(r);
  // The body had begun, so the message is the one for a connection closed midway, not the one for
  // a server that gave no answer.
  EXPECT_EQ(r.error().text().rfind("download failed: Get \"" + srv.URL("/tools/" + kAsset) + "\": ", 0), 0u)
      << r.error().text();
  EXPECT_EQ(srv.Stalled(), 1);
  in.expectUntouched();
}

}  // namespace
