// The release check's pieces: checksums file, URLs, hashing.
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/buildinfo.h"
#include "base/sys.h"
#include "selfupdate/internal.h"
#include "support/tempdir.h"

namespace {

using testsupport::TempDir;

TEST(ParseChecksums, Fields) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string text;
    Map want;
  } cases[] = {
      {"sum tool text layout", "abc123  linux/amd64/kelvane-cli\n", {{"linux/amd64/kelvane-cli", "abc123"}}},
      {"tabs and CRLF", "\tABC\t linux/amd64/kelvane-cli\r\nDEF x\r\n",
       {{"linux/amd64/kelvane-cli", "abc"}, {"x", "def"}}},
      {"digest lower-cased, not validated", "NOT-HEX-At-All a\n", {{"a", "not-hex-at-all"}}},
      {"one or three fields ignored", "lonely\nd1 a extra\nd2 b\n\n", {{"b", "d2"}}},
      {"last line wins", "d1 a\nd2 a\n", {{"a", "d2"}}},
      {"binary-mode star stays in the name", "d1 *linux/amd64/kelvane-cli\n", {{"*linux/amd64/kelvane-cli", "d1"}}},
      {"no final line feed", "d1 a", {{"a", "d1"}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(selfupdate::parseChecksums(c.text), c.want);
  }
}

TEST(Prefix, TrailingSlashesAndVersion) {
  std::string def = base::kDefaultBuildsURL;
  struct Case {
    std::string base, version, wantBase, wantPrefix;
  } cases[] = {
      {"http://m.example/tools", "", "http://m.example/tools", "http://m.example/tools"},
      {"http://m.example/tools/", "", "http://m.example/tools/", "http://m.example/tools"},
      {"http://m.example/tools///", "1.2.0", "http://m.example/tools///", "http://m.example/tools/1.2.0"},
      {"", "", def, def},
      {"", "v2", def, def + "/v2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.version);
    selfupdate::Options o{c.base, c.version};
    EXPECT_EQ(selfupdate::baseURL(o), c.wantBase);
    EXPECT_EQ(selfupdate::releasePrefix(o), c.wantPrefix);
  }
}

TEST(Sha256File, DigestsAndErrors) {
  TempDir dir;
  testsupport::WriteFile(dir / "empty", "");
  testsupport::WriteFile(dir / "abc", "abc");
  testsupport::WriteFile(dir / "big", std::string(200000, 'a'));
  EXPECT_EQ(*selfupdate::sha256File(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*selfupdate::sha256File(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // More than one read's worth.
  EXPECT_EQ(*selfupdate::sha256File(dir / "big"), "2287d207f24a941ff3b56c04c8a25ad56b63e3023207b3bb5b4ac0c9869d74be");
  auto missing = selfupdate::sha256File(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + (dir / "missing") + ": No such file or directory");
  auto folder = selfupdate::sha256File(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "read " + dir.path() + ": Is a directory");
}

TEST(ExecutablePath, ResolvesToTheRunningFile) {
  auto p = selfupdate::executablePath();
  ASSERT_TRUE(p);
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  char* real = ::realpath(std::string(buf, n).c_str(), nullptr);
  EXPECT_EQ(*p, real);
  free(real);
}

}  // namespace
