// Staging and replacement without a network: StagedVersion, Apply and the permission hint.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/sys.h"
#include "selfupdate/internal.h"
#include "support/tempdir.h"

namespace {

using testsupport::TempDir;

// A staged build as Download leaves it: an executable file beside the installed one.
selfupdate::Status stageScript(const TempDir& dir, const std::string& script) {
  selfupdate::Status st;
  st.ExecutablePath = dir / "kelvane-cli";
  testsupport::WriteFile(st.ExecutablePath, "installed build");
  // The fixed number lets the tests name the file after stagedPath has been cleared. The mode set
  // below is what allows StagedVersion to start it.
  st.stagedPath = dir / ".kelvane-cli-upgrade-123";
  testsupport::WriteFile(st.stagedPath, script);
  ::chmod(st.stagedPath.c_str(), 0755);
  return st;
}

// The 64-byte header of an ELF executable for another processor (64-bit ARM): the kernel
// refuses to start it here, as it would a real one.
std::string foreignELF() {
  std::string h(64, '\0');
  // The literal is split because "\x7fE" would be read as one longer hex escape, E being a hex
  // digit. Four bytes replace four, so the string stays 64 bytes long and the offsets below hold.
  h.replace(0, 4, "\x7f" "ELF");
  h[4] = 2;            // 64-bit
  h[5] = 1;            // little-endian
  h[6] = 1;            // ELF version
  h[16] = 2;           // an executable
  // The field is two bytes, low byte first, so 183 goes here and byte 19 stays zero. The cast is
  // explicit because 183 does not fit a signed char.
  h[18] = char(183);   // AArch64
  h[20] = 1;           // ELF version
  h[52] = 64;          // header size
  return h + std::string(4096, '\0');
}

TEST(StagedVersion, OnlyAVersionLineOfASuccessfulRunCounts) {
  // An empty error marks a case that must succeed. The script that echoes $1 shows that the build
  // is run with --version, and its output on stderr is quoted in the error. Surrounding spaces are
  // trimmed before the line is judged, so 'kelvane-cli version ' is reported without its last
  // space. Exit status 3 outweighs a correct version line. The plain text file must fail to start
  // rather than be handed to a shell, as execvp would do.
  struct Case {
    const char* name;
    std::string script;
    std::string want;   // the version line, or...
    std::string error;  // ...the error
  } cases[] = {
      {"version line", "#!/bin/sh\necho '  kelvane-cli version 9.9.9  '\n", "kelvane-cli version 9.9.9", ""},
      {"after a note on stderr", "#!/bin/sh\necho 'note: new config format' >&2\necho kelvane-cli version 2.0.0\n",
       "kelvane-cli version 2.0.0", ""},
      {"stderr counts but says no version", "#!/bin/sh\necho \"got $1\" >&2\n", "",
       "it printed \"got --version\", not a version line of kelvane-cli"},
      {"prints nothing", "#!/bin/sh\nexit 0\n", "", "it printed nothing, not a version line of kelvane-cli"},
      {"another program's version", "#!/bin/sh\necho other-tool version 1.0\n", "",
       "it printed \"other-tool version 1.0\", not a version line of kelvane-cli"},
      {"no version after the words", "#!/bin/sh\necho 'kelvane-cli version '\n", "",
       "it printed \"kelvane-cli version\", not a version line of kelvane-cli"},
      {"non-zero exit", "#!/bin/sh\necho kelvane-cli version 9.9.9\nexit 3\n", "",
       "it exited with status 3: \"kelvane-cli version 9.9.9\""},
      {"killed by a signal", "#!/bin/sh\nkill -KILL $$\n", "", "it was ended by signal 9"},
      {"a text file", "just some text\n", "", "cannot start it: Exec format error"},
      {"a build for another processor", foreignELF(), "", "cannot start it: Exec format error"},
      {"truncated ELF", "\x7f" "ELF garbage", "", "cannot start it: Exec format error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto st = stageScript(dir, c.script);
    auto v = selfupdate::StagedVersion(st);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << v.error().text();
      EXPECT_EQ(*v, c.want);
    } else {
      ASSERT_FALSE(v) << *v;
      EXPECT_EQ(v.error().text(), c.error);
    }
  }
  // A default status has no staged path, which must give an error instead of an attempt to run an
  // empty path.
  selfupdate::Status none;
  auto v = selfupdate::StagedVersion(none);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "nothing staged");
}

TEST(Discard, RemovesTheStagedFileOnly) {
  TempDir dir;
  auto st = stageScript(dir, "new build");
  selfupdate::Discard(st);
  // Clearing the path is what makes the second Discard below do nothing.
  EXPECT_EQ(st.stagedPath, "");
  EXPECT_FALSE(testsupport::Exists(dir / ".kelvane-cli-upgrade-123"));
  EXPECT_EQ(testsupport::ReadFile(st.ExecutablePath), "installed build");
  selfupdate::Discard(st);  // nothing staged: nothing happens
  EXPECT_EQ(testsupport::ReadFile(st.ExecutablePath), "installed build");
}

TEST(StagedVersion, ABuildThatHangsIsKilledWithWhatItStarted) {
  // The second script prints a valid line first, which must not count while the process still
  // runs. In the first two, exec turns the shell itself into sleep. The third keeps a separate
  // child that would outlive a kill aimed at the shell alone, and writes its process id beside the
  // script.
  struct Case {
    const char* name;
    std::string script;
  } cases[] = {
      {"prints nothing and hangs", "#!/bin/sh\nexec sleep 60\n"},
      {"prints and hangs", "#!/bin/sh\necho kelvane-cli version 9.9.9\nexec sleep 60\n"},
      {"leaves a child holding the output",
       "#!/bin/sh\necho kelvane-cli version 9.9.9\nsleep 60 &\necho $! > \"$0.child\"\nwait\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto st = stageScript(dir, c.script);
    // Half a second against scripts that sleep for 60, so a build that is not killed shows up as a
    // much longer test.
    auto v = selfupdate::StagedVersion(st, std::chrono::milliseconds(500));
    ASSERT_FALSE(v) << "a check that does not end fails";
    EXPECT_EQ(v.error().text(), "it did not finish within 500 ms");
    std::string child = testsupport::ReadFile(st.stagedPath + ".child");
    // Only the third script writes this file; for the others there is no child to look for.
    if (!child.empty()) {
      pid_t pid = static_cast<pid_t>(std::stol(child));
      // Reaped by init once killed; give it a moment to disappear.
      bool gone = false;
      // Up to 200 rounds of 10 ms, about two seconds. The process is not a direct child of the
      // test, so it has to be polled and cannot be waited for.
      for (int i = 0; i < 200 && !gone; ++i) {
        // A zombie waiting for its reaper counts as stopped.
        std::string stat = testsupport::ReadFile("/proc/" + child.substr(0, child.find('\n')) + "/stat");
        size_t paren = stat.rfind(')');
        // Signal 0 only asks whether the process exists. In "4242 (sleep) Z 1" the last ')' is at
        // index 11 and the state letter two further on, at 13. The last one is searched for
        // because a process name may itself contain parentheses.
        gone = ::kill(pid, 0) != 0 || (paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z');
        if (!gone) ::usleep(10'000);
      }
      EXPECT_TRUE(gone) << "the build's own child was stopped too";
    }
  }
}

TEST(Apply, ReplacesTheExecutableInOneRename) {
  TempDir dir;
  auto st = stageScript(dir, "new build");
  ASSERT_TRUE(selfupdate::Apply(st));
  EXPECT_EQ(testsupport::ReadFile(st.ExecutablePath), "new build");
  // The installed file was never made executable here, so 0755 shows that the mode came along with
  // the staged file.
  EXPECT_EQ(testsupport::FileMode(st.ExecutablePath), 0755);
  EXPECT_EQ(st.stagedPath, "");
  EXPECT_FALSE(testsupport::Exists(dir / ".kelvane-cli-upgrade-123"));
}

TEST(Apply, WithoutDownload) {
  selfupdate::Status st;
  // A path that does not exist: the error must be about the missing download and not about this
  // file, so staging is checked first.
  st.ExecutablePath = "/nonexistent/kelvane-cli";
  auto r = selfupdate::Apply(st);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "nothing staged; call Download first");
}

TEST(Apply, FailedRenameRemovesTheStagedFileAndKeepsTheExecutable) {
  TempDir dir;
  auto st = stageScript(dir, "new build");
  // A folder in the executable's place cannot be renamed over.
  ::unlink(st.ExecutablePath.c_str());
  // The executable's path now names a folder with a file in it, so the rename fails with EISDIR
  // even for root.
  testsupport::WriteFile(st.ExecutablePath + "/keep", "x");
  auto r = selfupdate::Apply(st);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot replace " + st.ExecutablePath + ": Is a directory");
  // The number has to survive the text put in front of it, so that callers can still tell the
  // causes apart.
  EXPECT_EQ(base::ErrnoOf(r.error()), EISDIR);
  // A failed Apply also discards the download, so another try has to start from Download again.
  EXPECT_FALSE(testsupport::Exists(dir / ".kelvane-cli-upgrade-123"));
  EXPECT_EQ(testsupport::ReadFile(st.ExecutablePath + "/keep"), "x");
  EXPECT_EQ(st.stagedPath, "");
}

TEST(PermissionHint, OnlyForADeniedPermissionAnywhereInTheChain) {
  const std::string hint =
      "\nTry again with elevated permissions, or reinstall with the install script into a directory you own";
  // Both EACCES and EPERM bring the advice, even beneath a wrapping error. EROFS does not, since
  // elevated permissions do not make a read-only file system writable.
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"EACCES", base::ErrnoError("", EACCES), "cannot replace /opt/kc: Permission denied" + hint},
      {"EPERM wrapped", base::ErrnoError("rename", EPERM).Wrap("outer"),
       "cannot replace /opt/kc: outer: rename: Operation not permitted" + hint},
      {"EROFS", base::ErrnoError("", EROFS), "cannot replace /opt/kc: Read-only file system"},
      {"plain", base::Error("boom"), "cannot replace /opt/kc: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = selfupdate::permissionHint("/opt/kc", c.err);
    EXPECT_EQ(e.text(), c.want);
    // The original error must stay in the chain, so the added text does not hide the cause from
    // code that tests for it.
    EXPECT_TRUE(e.Is(c.err));
  }
}

}  // namespace
