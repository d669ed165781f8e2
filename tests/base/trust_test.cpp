// Which files and folders are trusted to hold what another user must not read or replace.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/trust.h"
#include "support/tempdir.h"

namespace {

using testsupport::TempDir;

constexpr uid_t kOther = 65534;

void mkdirMode(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void fileMode(const std::string& path, mode_t mode) {
  testsupport::WriteFile(path, "{}");
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void owner(const std::string& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path; }

void link(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

TEST(TrustedPath, AcceptsOwnFilesAndRefusesWhatOthersCanChange) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool needsRoot;                                   // another owner can only be set up by root
    std::function<void(const TempDir&)> setUp;        // builds "@/p" and whatever it needs
    std::string want;                                 // the path returned ("@" the temp dir), or
    std::string wantError;                            // the start of the refusal ("" when accepted)
  } cases[] = {
      {"own file in own folder", false, [](const TempDir& d) { mkdirMode(d / "c", 0700); fileMode(d / "c/p", 0600); },
       "@/c/p", ""},
      {"own read-only-for-others file", false,
       [](const TempDir& d) { mkdirMode(d / "c", 0755); fileMode(d / "c/p", 0644); }, "@/c/p", ""},
      {"missing file in own folder", false, [](const TempDir& d) { mkdirMode(d / "c", 0700); }, "@/c/p", ""},
      {"missing folder", false, [](const TempDir&) {}, "@/c/p", ""},
      {"file writable by others", false,
       [](const TempDir& d) { mkdirMode(d / "c", 0700); fileMode(d / "c/p", 0666); }, "",
       "refusing file @/c/p: owned by "},
      {"file writable by the group", false,
       [](const TempDir& d) { mkdirMode(d / "c", 0700); fileMode(d / "c/p", 0620); }, "", "refusing file @/c/p: "},
      {"own folder writable by others", false,
       [](const TempDir& d) { mkdirMode(d / "c", 0777); fileMode(d / "c/p", 0600); }, "",
       "refusing folder @/c: owned by "},
      {"own file in a sticky shared folder", false,
       [](const TempDir& d) { mkdirMode(d / "c", 01777); fileMode(d / "c/p", 0600); }, "@/c/p", ""},
      {"new file in a sticky shared folder", false, [](const TempDir& d) { mkdirMode(d / "c", 01777); }, "@/c/p", ""},
      {"own link to an own file elsewhere (dotfiles)", false,
       [](const TempDir& d) {
         mkdirMode(d / "c", 0700);
         mkdirMode(d / "dots", 0755);
         fileMode(d / "dots/config.json", 0600);
         link("../dots/config.json", d / "c/p");
       },
       "@/dots/config.json", ""},
      {"folder reached through an own link", false,
       [](const TempDir& d) {
         mkdirMode(d / "real", 0700);
         fileMode(d / "real/p", 0600);
         link("real", d / "c");
       },
       "@/c/p", ""},
      {"dangling own link", false,
       [](const TempDir& d) {
         mkdirMode(d / "c", 0700);
         link("../elsewhere/new", d / "c/p");
       },
       "", "refusing @/c/p: symbolic link to @/elsewhere/new, which does not exist"},
      {"own link to a file writable by others", false,
       [](const TempDir& d) {
         mkdirMode(d / "c", 0700);
         fileMode(d / "w", 0666);
         link("../w", d / "c/p");
       },
       "", "refusing file @/w: "},
      {"another user's folder, mode 0777", true,
       [](const TempDir& d) {
         mkdirMode(d / "c", 0777);
         owner(d / "c", kOther);
       },
       "", "refusing folder @/c: owned by nobody (uid 65534), mode 0777; it must be yours or root's"},
      {"another user's private folder", true,
       [](const TempDir& d) {
         mkdirMode(d / "c", 0700);
         fileMode(d / "c/p", 0600);
         owner(d / "c", kOther);
       },
       "", "refusing folder @/c: owned by nobody (uid 65534), mode 0700"},
      {"another user's file in own folder", true,
       [](const TempDir& d) {
         mkdirMode(d / "c", 0700);
         fileMode(d / "c/p", 0600);
         owner(d / "c/p", kOther);
       },
       "", "refusing file @/c/p: owned by nobody (uid 65534), mode 0600"},
      {"another user's file in a sticky folder", true,
       [](const TempDir& d) {
         mkdirMode(d / "c", 01777);
         fileMode(d / "c/p", 0600);
         owner(d / "c/p", kOther);
       },
       "", "refusing file @/c/p: owned by nobody (uid 65534)"},
      {"another user's link in a sticky folder", true,
       [](const TempDir& d) {
         mkdirMode(d / "c", 01777);
         fileMode(d / "mine", 0600);
         link("../mine", d / "c/p");
         owner(d / "c/p", kOther);
       },
       "", "refusing link @/c/p: owned by nobody (uid 65534)"},
      {"own link into another user's open folder", true,
       [](const TempDir& d) {
         mkdirMode(d / "c", 0700);
         mkdirMode(d / "theirs", 0777);
         fileMode(d / "theirs/config.json", 0600);
         owner(d / "theirs", kOther);
         owner(d / "theirs/config.json", kOther);
         link("../theirs/config.json", d / "c/p");
       },
       "", "refusing file @/theirs/config.json: owned by nobody (uid 65534)"},
      {"another user's link to a folder", true,
       [](const TempDir& d) {
         mkdirMode(d / "real", 0700);
         link("real", d / "c");
         owner(d / "c", kOther);
       },
       "", "refusing link @/c: owned by nobody (uid 65534)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    TempDir dir;
    c.setUp(dir);
    auto at = [&](std::string s) {
      for (size_t i; (i = s.find('@')) != std::string::npos;) s.replace(i, 1, dir.path());
      return s;
    };
    base::Result<std::string> got = base::TrustedPath(dir / "c/p");
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, at(c.want));
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().text().rfind(at(c.wantError), 0), 0u) << got.error().text();
    }
  }
}

}  // namespace
