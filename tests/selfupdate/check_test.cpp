// The release check's pieces: checksums file, URLs, hashing.
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "base/buildinfo.h"
#include "base/strings.h"
#include "base/sys.h"
#include "selfupdate/internal.h"
#include "support/tempdir.h"

namespace {

using testsupport::TempDir;

// Parentheses matter: with braces, {64, 'a'} would build a string of two characters.
const std::string kA(64, 'a');
// The capital at the end shows that digests are lowercased while parsing: the tables expect 64
// small "b"s for it.
const std::string kB = std::string(63, 'b') + "B";

// A line counts only if it splits into exactly two fields, digest then name. Blanks, tabs and the
// carriage return of a CRLF ending all separate fields, so none of them ends up in a name.
TEST(ParseChecksums, Fields) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string text;
    Map want;
  } cases[] = {
      {"sum tool text layout", kA + "  linux/amd64/kelvane-cli\n", {{"linux/amd64/kelvane-cli", kA}}},
      {"tabs and CRLF", "\t" + kB + "\t linux/amd64/kelvane-cli\r\n" + kA + " x\r\n",
       {{"linux/amd64/kelvane-cli", std::string(64, 'b')}, {"x", kA}}},
      {"one or three fields ignored", "lonely\n" + kA + " a extra\n" + kB + " b\n\n", {{"b", std::string(64, 'b')}}},
      {"last line wins", kA + " a\n" + kB + " a\n", {{"a", std::string(64, 'b')}}},
      {"binary-mode star stays in the name", kA + " *linux/amd64/kelvane-cli\n", {{"*linux/amd64/kelvane-cli", kA}}},
      {"no final line feed", kA + " a", {{"a", kA}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(selfupdate::parseChecksums(c.text), c.want);
  }
}

// Spaces that look like nothing on screen separate fields like blanks do; a digest that
// is not 64 hex digits is never taken, and its name is told apart from a missing one.
TEST(ParseChecksums, InvisibleSpacesAndDigestsThatAreNone) {
  // UTF-8 bytes of U+FEFF, U+00A0, U+3000 and U+2009. They must be matched as whole sequences: a
  // lone "\xff" is no separator, which leaves its line with one field, ignored and not reported as
  // malformed.
  const std::string bom = "\xef\xbb\xbf", nbsp = "\xc2\xa0", ideo = "\xe3\x80\x80", thin = "\xe2\x80\x89";
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the digest for "a"; "" = none
    bool malformed;    // "a" stands on a line whose digest is none
  } cases[] = {
      {"byte order mark before the digest", bom + kA + "  a\n", kA, false},
      {"no-break space between the fields", kA + nbsp + nbsp + "a\n", kA, false},
      {"no-break space after the name", kA + " a" + nbsp + "\r\n", kA, false},
      {"ideographic and thin spaces", ideo + kA + thin + "a" + ideo + "\n", kA, false},
      {"63 hex digits", std::string(63, 'a') + "  a\n", "", true},
      {"65 hex digits", std::string(65, 'a') + "  a\n", "", true},
      {"not hex", std::string(63, 'a') + "g  a\n", "", true},
      {"a later good line mends it", "xyz a\n" + kA + " a\n", kA, false},
      {"a later bad line does not undo a good one", kA + " a\nxyz a\n", kA, true},
      {"a stray invalid byte is no space", kA + "\xff" + "a\n", "", false},
  };
  // The two outputs depend on line order. A good line after a bad one takes the name out of the
  // malformed set; a bad line after a good one adds it but leaves the digest, so a name can be in
  // both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> malformed;
    auto sums = selfupdate::parseChecksums(c.text, &malformed);
    // Counted first because indexing a map inserts a missing key.
    EXPECT_EQ(sums.count("a") ? sums["a"] : "", c.want);
    EXPECT_EQ(malformed.count("a") == 1, c.malformed);
  }
}

// The name becomes one part of a URL path, so anything that could start another part, a query, a
// fragment or an escape is refused. A leading dot is fine, but ".." is refused even inside a name,
// as in "v1..2".
TEST(CheckVersionName, OnlyOnePlainFolderName) {
  for (std::string ok : {"1.2.0", "v2", "2024-05-01", "1.2.0-rc.1+build.7", ".hidden"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(selfupdate::checkVersionName(ok));
  }
  for (std::string bad : {"../x", ".", "..", "v1..2", "v1#frag", "v1?x=1", "v%2e", "a/b", "a\\b", "v 1", "v\n1", "/abs"}) {
    SCOPED_TRACE(bad);
    auto r = selfupdate::checkVersionName(bad);
    // Stops here on an accepted name, as there would be no error text to compare.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid target version " + base::Quote(bad) +
                                    ": a version is one folder name, without \"/\", \"..\", \"#\", \"?\", \"%\" or blanks");
  }
}

TEST(PublishedURL, AQueryStaysAQuery) {
  struct Case {
    std::string base, version, want;
  } cases[] = {
      {"http://m.example/tools", "", "http://m.example/tools/checksums.txt"},
      {"http://m.example/tools/?x=1", "", "http://m.example/tools/checksums.txt?x=1"},
      {"http://m.example/?x=1&y=2", "1.2.0", "http://m.example/1.2.0/checksums.txt?x=1&y=2"},
      {"http://m.example/tools#frag", "", "http://m.example/tools/checksums.txt"},
      {"http://m.example/tools?x=1#frag", "v2", "http://m.example/tools/v2/checksums.txt?x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.version);
    selfupdate::Options o{c.base, c.version};
    EXPECT_EQ(selfupdate::publishedURL(o, "checksums.txt"), c.want);
  }
}

// The base comes back as given, slashes included, and only the prefix is trimmed: "tools///" with
// "1.2.0" gives "tools/1.2.0". An empty base selects the built-in default, and an empty version
// adds nothing.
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

// An empty file is valid input with a digest of its own, not an error.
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
  // Linux lets a directory be opened for reading and fails only at the read, so the message starts
  // with "read" where the missing file's starts with "open".
  auto folder = selfupdate::sha256File(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "read " + dir.path() + ": Is a directory");
}

TEST(ExecutablePath, ResolvesToTheRunningFile) {
  auto p = selfupdate::executablePath();
  ASSERT_TRUE(p);
  char buf[4096];
  // readlink adds no terminating NUL, so the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // Must come before that length is used: -1 converted to an unsigned size would be huge.
  ASSERT_GT(n, 0);
  // With a null second argument realpath allocates the result, which the caller has to free.
  char* real = ::realpath(std::string(buf, n).c_str(), nullptr);
  EXPECT_EQ(*p, real);
  free(real);
}

}  // namespace
