// Which installed package, if any, owns a path: what upgrade asks before it replaces itself.
#include "cmd/packaged.h"

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

TEST(PackageOwning, FindsThePathInTheRecordsOfInstalledPackages) {
  TempDir info;
  WriteFile(info / "coreutils.list", "/.\n/usr\n/usr/bin\n/usr/bin/ls\n/bin/cat\n");
  WriteFile(info / "kelvane-cli.list", "/.\n/usr\n/usr/bin\n/usr/bin/kelvane-cli\n/usr/share/man/man1/kelvane-cli.1.gz\n");
  WriteFile(info / "libfoo1:amd64.list", "/usr/lib/x86_64-linux-gnu/libfoo.so.1\n");
  WriteFile(info / "kelvane-cli.md5sums", "0123  /usr/local/bin/kelvane-cli\n");  // not a file list
  WriteFile(info / "other.list", "/usr/bin/kelvane-cli-old\n/usr/bin/kelvane\n");

  struct Case {
    std::string path, want;
  } cases[] = {
      {"/usr/bin/kelvane-cli", "kelvane-cli"},
      {"/bin/kelvane-cli", "kelvane-cli"},  // the same file on a merged /usr
      {"/usr/bin/cat", "coreutils"},        // recorded under the old name, resolved under /usr
      {"/usr/bin/ls", "coreutils"},
      {"/usr/lib/x86_64-linux-gnu/libfoo.so.1", "libfoo1"},  // architecture qualifier dropped
      {"/usr/local/bin/kelvane-cli", ""},   // installed from source: nobody's
      {"/home/ann/bin/kelvane-cli", ""},
      {"/usr/bin", "coreutils"},            // folders are listed too; the first list wins
      {"/usr/bin/kelvane-cl", ""},          // no prefix matches
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cmd::PackageOwning(c.path, info.path()), c.want);
  }
  EXPECT_EQ(cmd::PackageOwning("/usr/bin/kelvane-cli", info / "missing"), "") << "no records: not a Debian system";
}

}  // namespace
