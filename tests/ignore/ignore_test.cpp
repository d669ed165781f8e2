/*
 * Checks how ignore rules are parsed, ranked and applied during a folder walk. Single patterns
 * come first, then whole lists with line numbers in their errors, then a stack of lists in which
 * one pattern decides each path. The last two parts use real folders: one reads an ignore file
 * through the descriptor of its folder, the other feeds entries depth first to a filter that takes
 * up and drops lists as the walk goes down and back up. Expected error texts are compared in full,
 * so a change of wording has to be made here too.
 */
#include "ignore/ignore.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/tempdir.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// Offsets count from the start of the text as written, with the leading ! and / included: in
// "!/x[" the bracket is at 3. The message doubles each backslash, so [\] is shown as [\\].
TEST(ParsePatternTest, RefusesPatternsThatCouldNeverMatch) {
  struct Case {
    const char* pattern;
    const char* message;
  } cases[] = {
      {"[abc", "invalid pattern \"[abc\": no closing ] for the [ at offset 0"},
      {"!build/[", "invalid pattern \"!build/[\": no closing ] for the [ at offset 7"},
      {"!/x[", "invalid pattern \"!/x[\": no closing ] for the [ at offset 3"},
      {"x[]", "invalid pattern \"x[]\": no closing ] for the [ at offset 1"},
      {"[\\]", "invalid pattern \"[\\\\]\": no closing ] for the [ at offset 0"},
      {"[[:alpha:]", "invalid pattern \"[[:alpha:]\": no closing ] for the [ at offset 0"},
      {"[[:nope:]]", "invalid pattern \"[[:nope:]]\": unknown character class [:nope:]"},
      {"name\\", "invalid pattern \"name\\\\\": trailing backslash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto p = ignore::ParsePattern(c.pattern);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), c.message);
  }
  // A ] right after the opening [ or [! is a plain member of the set, which is why "[]]" closes
  // and "x[]" does not. "[[:x]" is a set of three characters, since no :] ends a class name.
  for (const char* ok : {"[]]", "[!]]", "[a-]", "\\[", "[[:x]", "a[[]b", "**", "/", "!"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(ignore::ParsePattern(ok));
  }
}

TEST(ParsePatternTest, ReadsNegationFolderOnlyAndAnchoring) {
  struct Case {
    const char* text;
    const char* glob;
    bool negated, dirOnly, anchored;
  } cases[] = {
      {"*.log", "*.log", false, false, false},
      {"!keep.log", "keep.log", true, false, false},
      {"build/", "build", false, true, false},
      {"/build", "build", false, false, true},
      {"/build/", "build", false, true, true},
      {"!doc/*.txt", "doc/*.txt", true, false, true},
      {"**/cache/", "**/cache", false, true, true},
      {"\\!x", "\\!x", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = ignore::ParsePattern(c.text);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->Text, c.text);
    EXPECT_EQ(p->Glob, c.glob);
    EXPECT_EQ(p->Negated, c.negated);
    EXPECT_EQ(p->DirOnly, c.dirOnly);
    EXPECT_EQ(p->Anchored, c.anchored);
  }
}

TEST(ParseListTest, SkipsCommentsAndBlanksAndNamesTheBadLine) {
  // Holds a byte order mark before the comment, trailing blanks with a CR, a line of blanks alone
  // and a last line without a newline. Three patterns remain.
  auto l = ignore::ParseList("\xEF\xBB\xBF# comment\n\n*.o  \r\n  \n!keep.o\nlast", "sub");
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(l->Base, "sub");
  ASSERT_EQ(l->Patterns.size(), 3u);
  EXPECT_EQ(l->Patterns[0].Text, "*.o");
  EXPECT_EQ(l->Patterns[1].Text, "!keep.o");
  EXPECT_EQ(l->Patterns[2].Text, "last");

  auto bad = ignore::ParseList("ok\n# [ fine in a comment\nbad[\n", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "line 3: invalid pattern \"bad[\": no closing ] for the [ at offset 3");
}

// Dereferences each parse result unchecked, so pass only patterns that parse. The base is the
// folder the list belongs to, empty for the top.
ignore::List list(const std::string& base, std::initializer_list<const char*> patterns) {
  ignore::List l{base, {}};
  for (const char* p : patterns) l.Patterns.push_back(*ignore::ParsePattern(p));
  return l;
}

TEST(MatcherTest, CommandLineOutranksFilesAndDeeperFilesOutrankShallower) {
  // As sync builds it: --exclude-from, then --exclude, then each --include as "!PATTERN".
  ignore::Matcher m(list("", {"*.tmp", "secret/", "!important.tmp"}));
  // Lists are pushed from the top folder downwards; a later push outranks an earlier one, and both
  // rank below the constructor's list.
  m.Push(list("", {"*.log", "!*.tmp", "keep/"}));
  m.Push(list("a", {"!debug.log", "/local.txt"}));
  struct Case {
    const char* path;
    bool isDir, excluded;
    // Command-line patterns are named by their option, with the ! dropped for --include; the
    // others by the path of their ignore file.
    const char* by;  // the source of the deciding pattern, when one decides
  } cases[] = {
      {"a/x.tmp", false, true, "--exclude *.tmp"},  // the command line beats the file's "!*.tmp"
      {"a/important.tmp", false, false, "--include important.tmp"},  // --include comes last
      {"a/secret", true, true, "--exclude secret/"},  // command-line patterns apply at any depth
      {"a/secret", false, false, ""},                 // ...folder-only
      {"a/debug.log", false, false, "a/.kelvaneignore"},  // the deeper file re-includes
      {"a/other.log", false, true, ".kelvaneignore"},     // the root file still applies below
      {"a/local.txt", false, true, "a/.kelvaneignore"},   // anchored to the folder of its file
      {"a/b/local.txt", false, false, ""},
      {"a/keep", true, true, ".kelvaneignore"},
      {"a/plain.txt", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(m.Excluded(c.path, c.isDir), c.excluded);
    const ignore::List* from = nullptr;
    const ignore::Pattern* p = m.Decider(c.path, c.isDir, &from);
    // Without a deciding pattern the list pointer may still be null, so it is dereferenced only
    // when there is one.
    EXPECT_EQ(p ? m.SourceOf(*p, *from) : "", c.by);
  }
  m.Pop();
  EXPECT_TRUE(m.Excluded("debug.log", false));
}

TEST(MatcherTest, InForceOnlyWithPatternsOrAFile) {
  ignore::Matcher none;
  none.Push(ignore::List{"", {}});
  EXPECT_FALSE(none.InForce());
  none.NoteFile();
  EXPECT_TRUE(none.InForce());  // an empty ignore file still means its own file is left out
  EXPECT_TRUE(ignore::Matcher(list("", {"x"})).InForce());
}

// There are three outcomes to tell apart: an error, success without a list, and success with one.
TEST(ReadListAtTest, ReadsTheFileSkipsLinksAndNamesItInErrors) {
  TempDir t;
  const std::string d = t / "d";
  std::filesystem::create_directories(d + "/link");
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);

  auto absent = ignore::ReadListAt(fd, "d", d);
  ASSERT_TRUE(absent) << absent.error().text();
  EXPECT_FALSE(absent->has_value());

  WriteFile(t / "elsewhere", "*.x\n");
  // The target is a readable, valid list, so an empty result means the link was passed over and
  // not that reading failed.
  ASSERT_EQ(::symlink((t / "elsewhere").c_str(), (d + "/.kelvaneignore").c_str()), 0);
  auto link = ignore::ReadListAt(fd, "d", d);
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_FALSE(link->has_value());
  ASSERT_EQ(::unlink((d + "/.kelvaneignore").c_str()), 0);

  WriteFile(d + "/.kelvaneignore", "*.x\n!y.x\n");
  auto read = ignore::ReadListAt(fd, "d", d);
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->Base, "d");
  EXPECT_EQ((*read)->Patterns.size(), 2u);

  WriteFile(d + "/.kelvaneignore", "ok\n[oops\n");
  auto bad = ignore::ReadListAt(fd, "d", d);
  ASSERT_FALSE(bad);
  // The third argument supplies the path in the message, while the second became the Base checked
  // above.
  EXPECT_EQ(bad.error().text(),
            d + "/.kelvaneignore: line 2: invalid pattern \"[oops\": no closing ] for the [ at offset 0");
  ::close(fd);
}

}  // namespace

namespace {

// A walk's view: entries depth first, each folder's ignore file read as it is entered, nothing
// below an excluded folder visited, and the ignore files themselves set apart.
TEST(TreeFilterTest, FollowsAWalkDownAndBackUp) {
  TempDir t;
  const std::string r = t / "root";
  WriteFile(r + "/.kelvaneignore", "*.log\nbuild/\n");
  WriteFile(r + "/a/.kelvaneignore", "!keep.log\n/local\n");
  for (const char* f : {"a/keep.log", "a/x.log", "a/local", "a/b/local", "a/b/keep.log", "b/keep.log", "build/out.o",
                        "c/.kelvaneignore", "z.txt"}) {
    WriteFile(r + "/" + f, "x");
  }
  // The loop above wrote "x" here, which would be a pattern; now the file is empty but is still
  // set apart as OwnFile.
  WriteFile(r + "/c/.kelvaneignore", "");

  ignore::TreeFilter f(list("", {"z.txt"}));
  int rootFd = ::open(r.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(rootFd, 0);
  ASSERT_TRUE(f.Begin(rootFd, r));
  using V = ignore::TreeFilter::Verdict;
  // The order matters, because entering and leaving folders is inferred from it: "!keep.log" from
  // a must be gone by the time b/keep.log is judged.
  struct Step {
    const char* rel;
    bool isDir;
    V want;
  } steps[] = {
      {".kelvaneignore", false, V::OwnFile}, {"a", true, V::Keep},          {"a/.kelvaneignore", false, V::OwnFile},
      {"a/b", true, V::Keep},                {"a/b/keep.log", false, V::Keep}, {"a/b/local", false, V::Keep},
      {"a/keep.log", false, V::Keep},        {"a/local", false, V::Exclude}, {"a/x.log", false, V::Exclude},
      {"b", true, V::Keep},                  {"b/keep.log", false, V::Exclude}, {"build", true, V::Exclude},
      {"c", true, V::Keep},                  {"c/.kelvaneignore", false, V::OwnFile}, {"z.txt", false, V::Exclude},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.rel);
    std::string rel = s.rel;
    std::string parent = rel.find('/') == std::string::npos ? r : r + "/" + rel.substr(0, rel.rfind('/'));
    int dirFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirFd, 0);
    // For a top-level entry rfind gives npos, and npos + 1 wraps to 0, so the whole name is
    // passed. The descriptor is that of the folder holding the entry, not of the entry itself.
    EXPECT_EQ(f.Judge(rel, rel.substr(rel.rfind('/') + 1), s.isDir, dirFd), s.want);
    ::close(dirFd);
  }
  EXPECT_TRUE(f.InForce());
  EXPECT_FALSE(f.Failure());

  // A bad file below the top is found as the walk enters its folder.
  WriteFile(r + "/d/.kelvaneignore", "ok\n[bad\n");
  ignore::TreeFilter g{ignore::List{}};
  ASSERT_TRUE(g.Begin(rootFd, r));
  // A folder whose list cannot be parsed is excluded, so the walk does not go on under half-read
  // rules; the cause is kept in Failure.
  EXPECT_EQ(g.Judge("d", "d", true, rootFd), V::Exclude);
  ASSERT_TRUE(g.Failure());
  EXPECT_EQ(g.Failure()->text(), r + "/d/.kelvaneignore: line 2: invalid pattern \"[bad\": no closing ] for the [ at offset 0");
  ::close(rootFd);
}

}  // namespace
