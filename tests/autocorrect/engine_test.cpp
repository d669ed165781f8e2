/*
 * Tests the engine that repairs file and folder names by building real trees in a temporary
 * folder, running it, and comparing the report with what is left on disk. The fixture feeds it
 * scripted suffixes and a scripted prompter takes the user's part, so expected names can be
 * written out in full. Folder records come before file records and run from the deepest up, so a
 * file's expected path already carries the new names of its folders. The suffix source keeps its
 * position between runs of one test, so a test comparing two runs must set the suffixes again
 * before the second.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>

#include "autocorrect/autocorrect.h"
#include "autocorrect/internal.h"
#include "base/strings.h"
#include "base/sys.h"
#include "ignore/ignore.h"
#include "sanitize/sanitize.h"
#include "support/deeptree.h"
#include "support/tempdir.h"
#include "support/unprivileged.h"

namespace autocorrect {
namespace {

namespace fs = std::filesystem;
using testsupport::Exists;
using testsupport::TempDir;
using testsupport::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

}  // namespace

// Readable failure messages for the report records.
void PrintTo(const Rename& r, std::ostream* os) {
  *os << "{" << r.RelFrom << " -> " << r.RelTo << (r.IsDir ? " dir" : " file") << " (" << r.Reason << ")}";
}
// Both printers stand in autocorrect itself, outside the unnamed namespaces, because GoogleTest
// finds PrintTo by looking in the namespace of the printed type. Inside an unnamed namespace they
// would not be found, and a failed match would print raw bytes instead of names.
void PrintTo(const Problem& p, std::ostream* os) { *os << "{" << p.Rel << ": " << p.Reason << "}"; }

namespace {

// The reason expected with a folder's Rename. A file's Rename is expected with the shorter
// "unsupported characters", so the two are not interchangeable in the lists below.
const char* kDirReason = "unsupported characters in folder name";

// Creates missing parents and accepts a folder that exists already, so a test may name "a/b/c" and
// "a/B" in any order.
void MakeDir(const std::string& path) { fs::create_directories(path); }

// Every entry below root (links not followed), relative, sorted: a picture of the tree.
std::vector<std::string> ListTree(const std::string& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(fs::relative(it->path(), root).string());
  }
  // A directory iterator gives entries in no set order, while the tests compare with ElementsAre,
  // which does depend on order. Strings compare by bytes: capitals come before small letters, and
  // a folder comes before what it holds.
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the engine with fixed suffixes instead of random ones.
class EngineTest : public ::testing::Test {
 protected:
  // Distinct values show which draw a name came from: the first file proposal of a test carries
  // 3fa9c, the second b0b0b. Folder proposals are expected without a suffix and use up no value.
  void SetUp() override { SetSuffixes({"3fa9c", "b0b0b", "c0c0c", "d0d0d", "e0e0e", "f0f0f"}); }
  void SetSuffixes(std::vector<std::string> values) {
    // The index sits behind a shared_ptr because copying a std::function copies its captures. With
    // a plain counter, each copy of suffix_ would count on its own and two copies could hand out
    // the same value.
    auto next = std::make_shared<size_t>(0);
    // Wraps around at the end of the list: with the single value "00000" each draw gives "00000",
    // which is how tests force two files to want one name. The list must hold at least one value,
    // since the remainder is taken by its size.
    suffix_ = [values, next] { return values[(*next)++ % values.size()]; };
  }
  std::string at(const std::string& rel) const { return dir_ / rel; }

  TempDir dir_;
  SuffixSource suffix_;
};

// Answers from a script; records every proposal it was asked about. `hook` runs before
// the answer is given (to disturb the tree at the worst moment).
class ScriptedPrompter : public Prompter {
 public:
  explicit ScriptedPrompter(std::vector<Answer> answers) : answers_(std::move(answers)) {}
  Answer Ask(const Rename& proposal) override {
    // Recorded before the hook and before the answer, so a question answered with quit counts as
    // asked too.
    asked.push_back(proposal);
    if (hook) hook(proposal);
    // Once the script runs out, the answer is quit. A question the test did not foresee therefore
    // ends the run with the cancel error instead of passing as a silent yes or no; an empty script
    // means that no question is expected.
    if (next_ >= answers_.size()) return Answer{"", false, true};
    return answers_[next_++];
  }
  std::vector<Rename> asked;
  std::function<void(const Rename&)> hook;

 private:
  std::vector<Answer> answers_;
  size_t next_ = 0;
};

// The fields are a typed name, whether to rename, and whether to quit. An empty name accepts the
// proposed target; a name such as "chosen.txt" replaces its last element.
const Answer kApply{"", true, false};
const Answer kLeave{"", false, false};
const Answer kQuit{"", false, true};

TEST(ParseModeTest, Table) {
  struct Case {
    std::string raw;
    Mode mode;
    std::string error;
  };
  // An empty error marks a row that must parse. Blanks around the word and its case do not matter,
  // and nothing but blanks means Off. The error quotes the text as it was given, with its blanks
  // kept and the tab escaped, not the trimmed form.
  const Case cases[] = {
      {"", Mode::Off, ""},
      {"off", Mode::Off, ""},
      {"  ", Mode::Off, ""},
      {" AUTO ", Mode::Auto, ""},
      {"Interactive\n", Mode::Interactive, ""},
      {"yes", Mode::Off, "invalid --autocorrect value \"yes\" (want auto or interactive)"},
      {" bad\t", Mode::Off, "invalid --autocorrect value \" bad\\t\" (want auto or interactive)"},
      {"auto-ish", Mode::Off, "invalid --autocorrect value \"auto-ish\" (want auto or interactive)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto mode = ParseMode(c.raw);
    if (c.error.empty()) {
      ASSERT_TRUE(mode.has_value()) << mode.error().text();
      EXPECT_EQ(*mode, c.mode);
    } else {
      ASSERT_FALSE(mode.has_value());
      EXPECT_EQ(mode.error().text(), c.error);
    }
  }
}

TEST(HelpersTest, RepairBaseAndWithSuffix) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // No value means that nothing usable is left after the repair, as with "%%%", "__" or a name
  // made of non-ASCII bytes only. The last literal is split after \xff because a hex escape takes
  // as many hex digits as follow, and the "b" would be read as one of them.
  const Case cases[] = {
      {"ok", "ok"},         {".cache", "cache"}, {"x&y", "x-y"},     {"x y", "x-y"},
      {"data set", "data-set"}, {"%%%", std::nullopt}, {"...", std::nullopt}, {"__", std::nullopt},
      {"\xe5\x9b\xbe", std::nullopt}, {"a\xff" "b", "a-b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(repairBase(c.in), c.out);
  }
  // The suffix goes before the last dot, so the extension survives: "x-tar.gz" keeps ".gz".
  // Without a dot it goes at the end.
  EXPECT_EQ(withSuffix("my-file.txt", "3fa9c"), "my-file-3fa9c.txt");
  EXPECT_EQ(withSuffix("x-tar.gz", "00000"), "x-tar-00000.gz");
  EXPECT_EQ(withSuffix("noext", "00000"), "noext-00000");
}

TEST(HelpersTest, DefaultSuffixIsFiveLowercaseHexDigits) {
  const std::regex hex5("[0-9a-f]{5}");
  // The real source is random, so several draws are checked. regex_match needs the whole string to
  // match, which also pins the length to five.
  for (int i = 0; i < 20; ++i) {
    std::string s = defaultSuffix();
    EXPECT_TRUE(std::regex_match(s, hex5)) << s;
  }
}

// A quit is told by the identity of the error, not by its text: another error with the same words
// is not a quit, and wrapping the real one loses the mark. Code that wants to treat a quit apart
// has to ask IsQuit before it wraps.
TEST(ErrorsTest, CancelIdentity) {
  EXPECT_EQ(ErrCancelled().text(), "autocorrect cancelled by user");
  EXPECT_TRUE(IsQuit(ErrCancelled()));
  EXPECT_FALSE(IsQuit(base::Error("autocorrect cancelled by user")));
  EXPECT_FALSE(IsQuit(ErrCancelled().Wrap("autocorrect failed")));
}

TEST_F(EngineTest, CollectDirsDeepestFirstThenGreaterFirst) {
  for (const char* d : {"a/b/c", "b/x", "B", "c", "a/B", ".hidden/in"}) MakeDir(at(d));
  ASSERT_EQ(::symlink(at("a").c_str(), at("link to a").c_str()), 0);
  WriteFile(at("file.txt"), "x");
  auto dirs = collectDirs(dir_.path());
  ASSERT_TRUE(dirs.has_value()) << dirs.error().text();
  // Three levels come first, then two, then one, and within a level the greater name by bytes:
  // "a/b" before "a/B", with ".hidden" last since "." sorts below the letters. Renaming in this
  // order cannot spoil a path still waiting in the list, because a folder's rename only changes
  // the paths below it. The link to a folder is not listed.
  EXPECT_THAT(*dirs, ElementsAre("a/b/c", "b/x", "a/b", "a/B", ".hidden/in", "c", "b", "a", "B", ".hidden"));
}

TEST_F(EngineTest, CollectFilesRegularOnlyInByteOrder) {
  WriteFile(at("b.txt"), "");
  WriteFile(at("a.txt"), "");
  WriteFile(at("a/z.txt"), "");
  WriteFile(at("B.txt"), "");
  WriteFile(at(".git/config"), "");
  ASSERT_EQ(::symlink("a.txt", at("link.txt").c_str()), 0);
  ASSERT_EQ(::symlink("missing", at("dangling.txt").c_str()), 0);
  ASSERT_EQ(::symlink(at("a").c_str(), at("linkdir").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  auto files = collectFiles(dir_.path());
  ASSERT_TRUE(files.has_value()) << files.error().text();
  // The order is that of whole paths: "a.txt" comes before "a/z.txt" because "." is 0x2E and "/"
  // is 0x2F, although the name "a" alone sorts before "a.txt". Links are left out even when they
  // lead to a regular file, while hidden folders are searched.
  EXPECT_THAT(*files, ElementsAre(".git/config", "B.txt", "a.txt", "a/z.txt", "b.txt"));
}

TEST_F(EngineTest, CleanTreeYieldsEmptyReportInEveryMode) {
  WriteFile(at("docs/report.pdf"), "x");
  // Repair does not tidy names that are already valid: a trailing "-" in a folder name or "_"
  // before the extension must come through unchanged.
  WriteFile(at("a-/b_.c"), "x");
  MakeDir(at("empty-dir"));
  auto before = ListTree(dir_.path());
  for (Mode mode : {Mode::Off, Mode::Auto, Mode::Interactive}) {
    SCOPED_TRACE(static_cast<int>(mode));
    ScriptedPrompter prompter({});
    RunOutcome out = autocorrect::Run(dir_.path(), mode, &prompter, {}, suffix_);
    ASSERT_FALSE(out.error) << out.error->text();
    ASSERT_TRUE(out.report);
    EXPECT_THAT(out.report->Renamed, IsEmpty());
    EXPECT_THAT(out.report->Skipped, IsEmpty());
    EXPECT_THAT(out.report->Unfixable, IsEmpty());
    EXPECT_THAT(prompter.asked, IsEmpty());
    EXPECT_EQ(ListTree(dir_.path()), before);
  }
}

TEST_F(EngineTest, RootNameIsNeverExamined) {
  // The root's own name is full of characters that would be repaired in an entry, and "%%%" alone
  // would be reported as unfixable. An empty report shows that only what lies below the root is
  // judged.
  std::string root = at("bad root %%%");
  WriteFile(root + "/ok.txt", "x");
  RunOutcome out = autocorrect::Run(root, Mode::Auto, nullptr, {}, suffix_);
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_THAT(out.report->Renamed, IsEmpty());
  EXPECT_THAT(out.report->Unfixable, IsEmpty());
  EXPECT_TRUE(Exists(root + "/ok.txt"));
}

TEST_F(EngineTest, NestedFoldersAndFileInAutoMode) {
  WriteFile(at("a b/c d/e f.txt"), "content");
  RunOutcome out = autocorrect::Run(dir_.path(), Mode::Auto, nullptr, {}, suffix_);
  ASSERT_FALSE(out.error) << out.error->text();
  // "c d" is renamed while its parent is still "a b", so its target reads "a b/c-d". The parent
  // follows, and the file is then recorded under "a-b/c-d", where it lies by that time. Only the
  // file gets a suffix.
  EXPECT_THAT(out.report->Renamed,
              ElementsAre(Rename{"a b/c d", "a b/c-d", true, kDirReason}, Rename{"a b", "a-b", true, kDirReason},
                          Rename{"a-b/c-d/e f.txt", "a-b/c-d/e-f-3fa9c.txt", false, "unsupported characters"}));
  EXPECT_THAT(out.report->Skipped, IsEmpty());
  EXPECT_THAT(ListTree(dir_.path()), ElementsAre("a-b", "a-b/c-d", "a-b/c-d/e-f-3fa9c.txt"));
  EXPECT_EQ(testsupport::ReadFile(at("a-b/c-d/e-f-3fa9c.txt")), "content");
}

TEST_F(EngineTest, OffModeOnlyProposes) {
  WriteFile(at("a b/c d/e f.txt"), "content");
  auto before = ListTree(dir_.path());
  RunOutcome out = autocorrect::Run(dir_.path(), Mode::Off, nullptr, {}, suffix_);
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_THAT(out.report->Renamed, IsEmpty());
  // The same tree as in auto mode, but no folder has moved, so the file's record keeps "a b/c d"
  // in both of its paths. Proposals that are not carried out count as Skipped.
  EXPECT_THAT(out.report->Skipped,
              ElementsAre(Rename{"a b/c d", "a b/c-d", true, kDirReason}, Rename{"a b", "a-b", true, kDirReason},
                          Rename{"a b/c d/e f.txt", "a b/c d/e-f-3fa9c.txt", false, "unsupported characters"}));
  EXPECT_EQ(ListTree(dir_.path()), before);
}

TEST_F(EngineTest, InteractiveAsksAndFollowsEachAnswer) {
  WriteFile(at("a b/c d/e f.txt"), "");
  WriteFile(at("g h.txt"), "");
  // Rename c d, leave a b, rename the file under a typed name, leave g h.txt.
  ScriptedPrompter prompter({kApply, kLeave, Answer{"chosen.txt", true, false}, kLeave});
  RunOutcome out = autocorrect::Run(dir_.path(), Mode::Interactive, &prompter, {}, suffix_);
  ASSERT_FALSE(out.error) << out.error->text();
  // A suffix is drawn when the proposal is made, whatever the answer turns out to be. The first
  // file uses up 3fa9c although the user types another name, so "g h.txt" is offered b0b0b. With
  // "a b" left alone, the file below it is asked about under "a b/c-d".
  EXPECT_THAT(prompter.asked,
              ElementsAre(Rename{"a b/c d", "a b/c-d", true, kDirReason}, Rename{"a b", "a-b", true, kDirReason},
                          Rename{"a b/c-d/e f.txt", "a b/c-d/e-f-3fa9c.txt", false, "unsupported characters"},
                          Rename{"g h.txt", "g-h-b0b0b.txt", false, "unsupported characters"}));
  // The record holds the name really used, "chosen.txt", rather than the one proposed. The reason
  // stays that of the original problem.
  EXPECT_THAT(out.report->Renamed,
              ElementsAre(Rename{"a b/c d", "a b/c-d", true, kDirReason},
                          Rename{"a b/c-d/e f.txt", "a b/c-d/chosen.txt", false, "unsupported characters"}));
  EXPECT_THAT(out.report->Skipped, ElementsAre(Rename{"a b", "a-b", true, kDirReason},
                                               Rename{"g h.txt", "g-h-b0b0b.txt", false, "unsupported characters"}));
  EXPECT_THAT(ListTree(dir_.path()), ElementsAre("a b", "a b/c-d", "a b/c-d/chosen.txt", "g h.txt"));
}

TEST_F(EngineTest, TypedNameThatIsTakenGetsACounter) {
  WriteFile(at("x y.txt"), "new");
  WriteFile(at("chosen.txt"), "old");
  ScriptedPrompter prompter({Answer{"chosen.txt", true, false}});
  RunOutcome out = autocorrect::Run(dir_.path(), Mode::Interactive, &prompter, {}, suffix_);
  ASSERT_FALSE(out.error) << out.error->text();
  // A typed name goes through the same search for a free name as a proposed one, so the existing
  // file keeps its name and content and the new one gets "-1" before the extension.
  EXPECT_THAT(out.report->Renamed, ElementsAre(Rename{"x y.txt", "chosen-1.txt", false, "unsupported characters"}));
  EXPECT_EQ(testsupport::ReadFile(at("chosen.txt")), "old");
  EXPECT_EQ(testsupport::ReadFile(at("chosen-1.txt")), "new");
}

TEST_F(EngineTest, TypedNameCannotLeaveItsFolder) {
  WriteFile(at("sub/x y.txt"), "");
  for (const char* bad : {"../escape.txt", "..", ".", "a/b.txt"}) {
    SCOPED_TRACE(bad);
    ScriptedPrompter prompter({Answer{bad, true, false}});
    RunOutcome out = autocorrect::Run(dir_.path(), Mode::Interactive, &prompter, {}, suffix_);
    // A bad typed name ends the run with an error; it is not asked for again, as a second question
    // would draw quit from the one-answer script and give a different error. The tree stays as it
    // was, so the next round of the loop can use it again.
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text(), "invalid new name " + std::string("\"") + bad + "\" for sub/x y.txt");
    EXPECT_THAT(ListTree(dir_.path()), ElementsAre("sub", "sub/x y.txt"));
  }
}

TEST_F(EngineTest, RenameAllStopsTheQuestions) {
  WriteFile(at("a b.txt"), "");
  WriteFile(at("c d.txt"), "");
  WriteFile(at("e f.txt"), "");
  // There is one line of input for three files. A second question would reach the end of input,
  // which counts as quit, and the run would then return an error.
  std::istringstream in("a\n");
  std::ostringstream out;
  TerminalPrompter prompter(in, out);
  RunOutcome res = autocorrect::Run(dir_.path(), Mode::Interactive, &prompter, {}, suffix_);
  ASSERT_FALSE(res.error) << res.error->text();
  EXPECT_EQ(res.report->Renamed.size(), 3u);
  // One question only: the header's "->" line appears once.
  std::string text = out.str();
  EXPECT_EQ(text.find("->"), text.rfind("->")) << text;

  // The answer lasts for its own run: the next run asks again.
  WriteFile(at("i j.txt"), "");
  ScriptedPrompter scripted({kQuit});
  res = autocorrect::Run(dir_.path(), Mode::Interactive, &scripted, {}, suffix_);
  ASSERT_TRUE(res.error);
  EXPECT_TRUE(IsQuit(*res.error));
  EXPECT_EQ(scripted.asked.size(), 1u);
}

TEST_F(EngineTest, QuitKeepsEarlierRenames) {
  WriteFile(at("a b.txt"), "");
  WriteFile(at("c d.txt"), "");
  WriteFile(at("e f.txt"), "");
  ScriptedPrompter prompter({kApply, kQuit});
  RunOutcome out = autocorrect::Run(dir_.path(), Mode::Interactive, &prompter, {}, suffix_);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(IsQuit(*out.error));
  // A quit gives both an error and a report, so the caller can still tell the user what was
  // renamed. The proposal that was quit on is in neither Renamed nor Skipped.
  ASSERT_TRUE(out.report);
  EXPECT_THAT(out.report->Renamed, ElementsAre(Rename{"a b.txt", "a-b-3fa9c.txt", false, "unsupported characters"}));
  EXPECT_THAT(out.report->Skipped, IsEmpty());
  EXPECT_EQ(prompter.asked.size(), 2u);  // e f.txt is never examined
  EXPECT_THAT(ListTree(dir_.path()), ElementsAre("a-b-3fa9c.txt", "c d.txt", "e f.txt"));
}

TEST_F(EngineTest, EndOfInputAtFirstQuestionRenamesNothing) {
  WriteFile(at("a b/x y.txt"), "");
  // Input that is closed or empty must not pass for consent: the first read fails and the run ends
  // as if the user had quit.
  std::istringstream in("");
  std::ostringstream out;
  TerminalPrompter prompter(in, out);
  RunOutcome res = autocorrect::Run(dir_.path(), Mode::Interactive, &prompter, {}, suffix_);
  ASSERT_TRUE(res.error);
  EXPECT_TRUE(IsQuit(*res.error));
  EXPECT_THAT(res.report->Renamed, IsEmpty());
  EXPECT_THAT(ListTree(dir_.path()), ElementsAre("a b", "a b/x y.txt"));
}

TEST_F(EngineTest, SiblingsRepairingToTheSameName) {
  MakeDir(at("x y"));
  MakeDir(at("x&y"));
  WriteFile(at("a b.txt"), "1");
  WriteFile(at("a&b.txt"), "2");
  RunOutcome out = autocorrect::Run(dir_.path(), Mode::Auto, nullptr, {}, suffix_);
  ASSERT_FALSE(out.error) << out.error->text();
  // Folders go greater first, and "&" (0x26) is above the space (0x20), so "x&y" takes the plain
  // "x-y" and "x y" has to add a counter. Files go in ascending order and differ by their
  // suffixes, so neither needs one.
  EXPECT_THAT(out.report->Renamed,
              ElementsAre(Rename{"x&y", "x-y", true, kDirReason}, Rename{"x y", "x-y-1", true, kDirReason},
                          Rename{"a b.txt", "a-b-3fa9c.txt", false, "unsupported characters"},
                          Rename{"a&b.txt", "a-b-b0b0b.txt", false, "unsupported characters"}));
}

TEST_F(EngineTest, TakenTargetsGetCountersBeforeTheExtension) {
  // One fixed suffix makes all three files want "a-b-00000.txt". The first gets it; the second
  // finds that name and "-1" taken and ends at "-2"; the third goes on to "-3".
  SetSuffixes({"00000"});
  WriteFile(at("a b.txt"), "1");
  WriteFile(at("a&b.txt"), "2");
  WriteFile(at("a+b.txt"), "3");
  WriteFile(at("a-b-00000-1.txt"), "taken");
  RunOutcome out = autocorrect::Run(dir_.path(), Mode::Auto, nullptr, {}, suffix_);
  ASSERT_FALSE(out.error) << out.error->text();
  // Byte order: " " < "&" < "+".
  EXPECT_THAT(out.report->Renamed,
              ElementsAre(Rename{"a b.txt", "a-b-00000.txt", false, "unsupported characters"},
                          Rename{"a&b.txt", "a-b-00000-2.txt", false, "unsupported characters"},
                          Rename{"a+b.txt", "a-b-00000-3.txt", false, "unsupported characters"}));
  EXPECT_EQ(testsupport::ReadFile(at("a-b-00000-1.txt")), "taken");
}

TEST_F(EngineTest, UniqueTargetCandidates) {
  WriteFile(at("photo-a1b2c.png"), "");
  WriteFile(at("photo-a1b2c-1.png"), "");
  MakeDir(at("sub/my-dir"));
  ASSERT_EQ(::symlink("nowhere", at("dangling").c_str()), 0);
  struct Case {
    std::string want, got;
  };
  // Both paths are relative to the root, and the folder part is kept in the answer. The counter
  // starts at 1 and moves on past taken names, so "photo-a1b2c.png" skips "-1", which exists, and
  // gets "-2". A name without an extension gets it at the end.
  const Case cases[] = {
      {"free.png", "free.png"},
      {"photo-a1b2c.png", "photo-a1b2c-2.png"},
      {"sub/my-dir", "sub/my-dir-1"},
      {"dangling", "dangling-1"},  // a link that points nowhere still takes the name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = uniqueTarget(dir_.path(), c.want);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.got);
  }
}

TEST_F(EngineTest, NoFreeNameAmongAllCandidates) {
  SetSuffixes({"00000"});
  MakeDir(at("a b"));
  WriteFile(at("photo x.png"), "");
  // ASSERT_GE expands to a return without a value, so this lambda has to return void. A failure
  // leaves the lambda only, not the test.
  auto touch = [&](const std::string& rel) {
    int fd = ::open(at(rel).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0) << rel;
    ::close(fd);
  };
  touch("photo-x-00000.png");
  // Together with the name without a counter this takes 10,000 names, the whole range that the
  // search tries before it gives up.
  for (int n = 1; n <= 9999; ++n) touch("photo-x-00000-" + std::to_string(n) + ".png");
  RunOutcome out = autocorrect::Run(dir_.path(), Mode::Auto, nullptr, {}, suffix_);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "could not find a free name for photo-x-00000.png");
  ASSERT_TRUE(out.report);
  // Folders are repaired before files, so this rename is already done when the file fails. It is
  // not undone, and the report has to show it.
  EXPECT_THAT(out.report->Renamed, ElementsAre(Rename{"a b", "a-b", true, kDirReason}));
  EXPECT_TRUE(Exists(at("photo x.png")));

  // One more free slot is found at the very end of the range.
  ASSERT_EQ(::unlink(at("photo-x-00000-9999.png").c_str()), 0);
  auto got = uniqueTarget(dir_.path(), "photo-x-00000.png");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, "photo-x-00000-9999.png");
}

// Names at the file system's limit of 255 bytes: the repaired name plus its suffix, and
// every counter, is cut back at a character boundary; a name whose extension leaves no room
// is reported and the run goes on.
TEST_F(EngineTest, RepairsOfLongNamesFitIn255Bytes) {
  SetSuffixes({"3fa9c"});
  const std::string longName = "a b" + std::string(248, 'x') + ".txt";  // 255 bytes
  const std::string longExt = "b c." + std::string(246, 'y');          // 250 bytes, extension 247
  ASSERT_EQ(longName.size(), 255u);
  WriteFile(at(longName), "long");
  WriteFile(at(longExt), "ext");
  WriteFile(at("c d.txt"), "short");
  // The proposal for the long name is taken: its counter must fit as well.
  const std::string proposal = "a-b" + std::string(242, 'x') + "-3fa9c.txt";
  // The repaired stem has 251 bytes; with "-3fa9c" (6) and ".txt" (4) that would make 261. The
  // stem is cut by 6 to 245 bytes, "a-b" and 242 times "x", which gives exactly 255.
  ASSERT_EQ(proposal.size(), 255u);
  WriteFile(at(proposal), "taken");

  RunOutcome out = autocorrect::Run(dir_.path(), Mode::Auto, nullptr, {}, suffix_);
  ASSERT_FALSE(out.error) << out.error->text();
  // The counter is added to the proposal, suffix included, not to the repaired stem. "-1" and
  // ".txt" leave 249 bytes of the 251 before the extension, so the last two characters of the
  // suffix are cut and "-3fa" remains.
  const std::string counted = "a-b" + std::string(242, 'x') + "-3fa-1.txt";
  EXPECT_THAT(out.report->Renamed, ElementsAre(Rename{longName, counted, false, "unsupported characters"},
                                               Rename{"c d.txt", "c-d-3fa9c.txt", false, "unsupported characters"}));
  EXPECT_THAT(out.report->Unfixable, ElementsAre(Problem{longExt, kTooLongReason}));
  EXPECT_EQ(testsupport::ReadFile(at(counted)), "long");
  EXPECT_EQ(testsupport::ReadFile(at(proposal)), "taken");
  EXPECT_TRUE(Exists(at(longExt)));

  // In mode off the proposal shown is one that could be created.
  WriteFile(at("e f" + std::string(249, 'z') + ".md"), "");
  out = autocorrect::Run(dir_.path(), Mode::Off, nullptr, {}, suffix_);
  ASSERT_FALSE(out.error) << out.error->text();
  // The name with the long extension is still in the tree, but it has no proposal and so does not
  // count as Skipped. Here the stem is cut to 246 bytes, and 246 + 6 + 3 is 255 again.
  ASSERT_EQ(out.report->Skipped.size(), 1u);
  EXPECT_EQ(out.report->Skipped[0].RelTo, "e-f" + std::string(243, 'z') + "-3fa9c.md");
}

TEST_F(EngineTest, CountersCutTheStemAtACharacterBoundary) {
  const std::string e = "\xc3\xa9";  // two bytes
  struct Case {
    std::string taken, want;
  };
  std::string e125, e124;
  for (int i = 0; i < 125; ++i) e125 += e;
  // 248 bytes are 124 whole characters of two bytes; a cut at 249 would leave half of one. With
  // ".md" there is room for 250 bytes, so all 125 characters stay.
  e124 = e125.substr(0, 248);
  const Case cases[] = {
      {e125 + ".txt", e124 + "-1.txt"},  // 249 bytes of room: the last whole character is dropped
      {e125 + ".md", e125.substr(0, 250) + "-1.md"},
      {std::string(255, 'q'), std::string(253, 'q') + "-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    WriteFile(at(c.taken), "");
    auto got = uniqueTarget(dir_.path(), c.taken);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
    EXPECT_LE(got->size(), 255u);
  }
  // 255 less 6 for the suffix and 2 for ".c" leaves 247 bytes of stem, "a" and 246 times "b". The
  // next two lines pin where an extension is too long: "x-00000." with 243 more bytes would make
  // 251 and is refused, with 242 it makes 250 and passes. The 5 bytes up to 255 are just what the
  // longest counter, "-9999", takes.
  EXPECT_EQ(fittedWithSuffix("a" + std::string(300, 'b') + ".c", "00000"), "a" + std::string(246, 'b') + "-00000.c");
  EXPECT_EQ(fittedWithSuffix("x." + std::string(243, 'y'), "00000"), std::nullopt);
  EXPECT_EQ(fittedWithSuffix("x." + std::string(242, 'y'), "00000"), "x-00000." + std::string(242, 'y'));
}

TEST_F(EngineTest, HiddenAndUnusableNames) {
  MakeDir(at(".cache"));
  WriteFile(at(".bashrc"), "");
  WriteFile(at("README"), "");
  WriteFile(at("%%%/x y.txt"), "");
  WriteFile(at("notes."), "");
  RunOutcome out = autocorrect::Run(dir_.path(), Mode::Auto, nullptr, {}, suffix_);
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_THAT(out.report->Renamed,
              ElementsAre(Rename{".cache", "cache", true, kDirReason},
                          Rename{"%%%/x y.txt", "%%%/x-y-3fa9c.txt", false, "unsupported characters"}));
  // The folder's problem comes first, then the files' in byte order. An unfixable folder does not
  // shut off what it holds: "x y.txt" below "%%%" is still repaired. Of the files, ".bashrc" has
  // nothing before its dot, "README" has no dot, and "notes." has nothing after it.
  EXPECT_THAT(out.report->Unfixable,
              ElementsAre(Problem{"%%%", "folder name has no usable characters"},
                          Problem{".bashrc", "name has no alphanumeric characters to keep"},
                          Problem{"README", "no file extension (kelvane requires name.ext)"},
                          Problem{"notes.", "extension has no alphanumeric characters to keep"}));
  EXPECT_THAT(ListTree(dir_.path()),
              ElementsAre("%%%", "%%%/x-y-3fa9c.txt", ".bashrc", "README", "cache", "notes."));
}

TEST_F(EngineTest, LinksPipesAndSocketsAreLeftAlone) {
  MakeDir(at("real dir"));
  WriteFile(at("real dir/f.txt"), "");
  ASSERT_EQ(::symlink(at("real dir").c_str(), at("link dir").c_str()), 0);
  ASSERT_EQ(::symlink("real dir/f.txt", at("link file.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("my pipe.txt").c_str(), 0600), 0);
  // bind() creates the socket's entry in the folder and close() does not remove it, so the name is
  // still there when the tree is listed after the run.
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = at("my sock.txt");
  // sun_path is a short fixed array, and strcpy does not check its size. A long temporary folder
  // path stops the test here instead of writing past the end.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sockPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);

  RunOutcome out = autocorrect::Run(dir_.path(), Mode::Auto, nullptr, {}, suffix_);
  ::close(sock);
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_THAT(out.report->Renamed, ElementsAre(Rename{"real dir", "real-dir", true, kDirReason}));
  EXPECT_THAT(ListTree(dir_.path()),
              ElementsAre("link dir", "link file.txt", "my pipe.txt", "my sock.txt", "real-dir", "real-dir/f.txt"));
}

// A folder is renamed for what it holds that will be sent: one whose every entry the patterns
// leave out keeps its name (and so the patterns keep naming it on the next run), an empty one
// and one with a kept file are renamed.
TEST_F(EngineTest, FolderHoldingOnlyExcludedEntriesKeepsItsName) {
  WriteFile(at("Tax Returns/2023.pdf"), "1");
  WriteFile(at("Tax Returns/old/2019.pdf"), "2");
  WriteFile(at("mixed dir/a.pdf"), "3");
  WriteFile(at("mixed dir/keep.txt"), "4");
  MakeDir(at("empty dir"));
  ignore::List patterns;
  for (const char* line : {"Tax Returns/*", "mixed dir/*.pdf"}) patterns.Patterns.push_back(*ignore::ParsePattern(line));
  // The plan has to come first: it leaves the tree alone, so the run can be held to the same list.
  // After the run there would be nothing left to plan.
  for (bool plan : {true, false}) {
    SCOPED_TRACE(plan ? "plan" : "run");
    RunOutcome out = plan ? autocorrect::Plan(dir_.path(), Mode::Auto, patterns, suffix_)
                          : autocorrect::Run(dir_.path(), Mode::Auto, nullptr, patterns, suffix_);
    ASSERT_FALSE(out.error) << out.error->text();
    EXPECT_THAT(out.report->Renamed, ElementsAre(Rename{"mixed dir", "mixed-dir", true, kDirReason},
                                                 Rename{"empty dir", "empty-dir", true, kDirReason}));
  }
  EXPECT_TRUE(fs::is_directory(at("Tax Returns/old")));
}

TEST_F(EngineTest, AutoLeavesOnlyUploadReadyNames) {
  // These names mix quotes, control characters, invalid UTF-8, leading dots and several dots in
  // one name. Each must be repairable, since the test expects nothing in Unfixable. "bad\xff" is
  // split from "byte.txt" so that the "b" is not read as part of the hex escape.
  const char* files[] = {
      "my file.txt",          "quote\"d'.txt",    "new\nline.txt",       "bad\xff" "byte.txt",
      "R\xc3\xa9sum\xc3\xa9 (final).docx", "x.tar.gz", "a.b.c.d.e", "_draft.md",   "file._txt",
      "--x--.y",              "ok.txt",           "dir one/two  dots..txt", "caf\xc3\xa9 \xe5\x9b\xbe/img 1.png",
      "!!x/ok.txt",           "#tag/x\ty.md",      ".env.local",           "a/b/c/d e/f g.h",
  };
  for (const char* f : files) WriteFile(at(f), f);
  RunOutcome out = autocorrect::Run(dir_.path(), Mode::Auto, nullptr, {}, suffix_);
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_THAT(out.report->Unfixable, IsEmpty());
  EXPECT_THAT(out.report->Skipped, IsEmpty());

  size_t count = 0;
  for (auto it = fs::recursive_directory_iterator(dir_.path()); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = it->path().filename().string();
    SCOPED_TRACE(it->path().string());
    if (it->is_directory()) {
      EXPECT_TRUE(sanitize::ValidSegment(name));
    } else {
      EXPECT_TRUE(sanitize::ValidFileName(name));
      ++count;
    }
  }
  // Valid names alone would not show a lost file. The count does: had one rename replaced another
  // file, there would be fewer files than were written.
  EXPECT_EQ(count, std::size(files));

  // A second pass finds nothing left to do.
  out = autocorrect::Run(dir_.path(), Mode::Auto, nullptr, {}, suffix_);
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_THAT(out.report->Renamed, IsEmpty());
}

TEST_F(EngineTest, RenameRefusedByTheFileSystem) {
  WriteFile(at("gone x.txt"), "");
  Report report;
  Dialogue none;
  // The file is gone before decideAndApply is called with a ready-made target, so the rename
  // itself is the first step to notice. The error must name both paths, keep the errno and leave
  // nothing in Renamed.
  ASSERT_EQ(::unlink(at("gone x.txt").c_str()), 0);
  auto res = decideAndApply(dir_.path(), "gone x.txt", "gone-x.txt", false, "unsupported characters", Mode::Auto,
                            none, report);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().text(), "rename gone x.txt -> gone-x.txt: No such file or directory");
  EXPECT_EQ(base::ErrnoOf(res.error()), ENOENT);
  ASSERT_NE(res.error().cause(), nullptr);
  EXPECT_THAT(report.Renamed, IsEmpty());

  // Through a whole run: the entry vanishes while the user is being asked.
  WriteFile(at("a b.txt"), "");
  WriteFile(at("c d.txt"), "");
  ScriptedPrompter prompter({kApply, kApply});
  // Only the second question removes its file, so the first rename succeeds and stays in the
  // report. The direct call above was given its target and drew no suffix, which is why this run
  // starts at 3fa9c.
  prompter.hook = [&](const Rename& r) {
    if (r.RelFrom == "c d.txt") ::unlink(at("c d.txt").c_str());
  };
  RunOutcome out = autocorrect::Run(dir_.path(), Mode::Interactive, &prompter, {}, suffix_);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "rename c d.txt -> c-d-b0b0b.txt: No such file or directory");
  ASSERT_TRUE(out.report);
  EXPECT_THAT(out.report->Renamed, ElementsAre(Rename{"a b.txt", "a-b-3fa9c.txt", false, "unsupported characters"}));
}

TEST_F(EngineTest, WalkFailures) {
  // A root that does not exist: no report, the walk's error with its errno.
  RunOutcome out = autocorrect::Run(at("missing"), Mode::Auto, nullptr, {}, suffix_);
  EXPECT_FALSE(out.report);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "lstat " + at("missing") + ": No such file or directory");
  EXPECT_EQ(base::ErrnoOf(*out.error), ENOENT);

  // Both walks come before any rename; a tree that moves away after a folder was renamed
  // fails the next rename, and the rename done stays (and is reported).
  std::string root = at("root");
  MakeDir(root + "/a b");
  MakeDir(root + "/c d");
  // "c d" comes first (greater) and is renamed; while "a b" is asked about, the root moves away.
  ScriptedPrompter prompter({kApply, kApply});
  prompter.hook = [&](const Rename& r) {
    if (r.RelFrom == "a b") fs::rename(root, at("moved"));
  };
  out = autocorrect::Run(root, Mode::Interactive, &prompter, {}, suffix_);
  // Report and error are both set here, unlike for the missing root, where there is only the
  // error. A caller has to look at each of them separately.
  ASSERT_TRUE(out.report);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "rename a b -> a-b: No such file or directory");
  EXPECT_EQ(out.report->Renamed, (std::vector<Rename>{{"c d", "c-d", true, "unsupported characters in folder name"}}));
  EXPECT_TRUE(Exists(at("moved/c-d")));
}

TEST_F(EngineTest, UnreadableFolderStopsTheWalk) {
  MakeDir(at("locked/inner"));
  WriteFile(at("a b.txt"), "");
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);  // the unprivileged child must reach it
  ASSERT_EQ(::chmod(at("locked").c_str(), 0), 0);
  // Mode bits do not stop root: the run happens as an ordinary user.
  auto child = testsupport::RunUnprivileged([&] {
    RunOutcome out = autocorrect::Run(dir_.path(), Mode::Auto, nullptr, {}, suffix_);
    if (!out.error) return std::string("no error");
    // The result comes back as text, so what matters is packed into one string: "report " in front
    // if there is a report, then the errno and the message. The string expected below has no such
    // prefix, so a failed walk must give no report.
    return std::string(out.report ? "report " : "") + std::to_string(base::ErrnoOf(*out.error)) + " " +
           out.error->text();
  });
  if (!child.text) GTEST_SKIP() << child.skip;
  EXPECT_EQ(*child.text, std::to_string(EACCES) + " open " + at("locked") + ": Permission denied");
  EXPECT_TRUE(Exists(at("a b.txt")));  // the folder walk failed before anything was renamed
}

TEST_F(EngineTest, RefusesMissingPrompter) {
  WriteFile(at("a b.txt"), "");
  // Asking without anybody to ask is an error. The run neither falls back to renaming nor quietly
  // skips the file.
  RunOutcome out = autocorrect::Run(dir_.path(), Mode::Interactive, nullptr, {}, suffix_);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "interactive autocorrect needs a prompter");
  EXPECT_THAT(ListTree(dir_.path()), ElementsAre("a b.txt"));
}

}  // namespace
// A chain 500 folders deep and one whose path is about 6,000 bytes: the walk, the free-name
// check and the renames all work under a limit of 64 descriptors, in every mode.
TEST_F(EngineTest, DeepTreesAndLongPathsAreCheckedAndRepaired) {
  const std::string deepSeg = "d", longSeg(200, 'L');
  for (Mode mode : {Mode::Off, Mode::Auto}) {
    const std::string root = at(mode == Mode::Off ? "root-off" : "root-auto");
    SCOPED_TRACE(root);
    MakeDir(root);
    struct Cleanup {
      std::string path;
      // A destructor also runs when a failed ASSERT_ returns early from the loop body, so the deep
      // tree is removed on each way out.
      ~Cleanup() { testsupport::RemoveTree(path); }
    } cleanup{root};
    std::string deep = testsupport::MakeDeepTree(root, 500, deepSeg, [](int fd, int level) {
      if (level == 500) testsupport::WriteFileAt(fd, "bad name.txt");
    });
    // 30 names of 200 bytes and the slashes between them make 6,029 bytes, more than Linux takes
    // in one path (4,096). The folder at the bottom is therefore made relative to an open
    // descriptor.
    std::string longRel = testsupport::MakeDeepTree(root, 30, longSeg, [](int fd, int level) {
      if (level == 30) {
        ASSERT_EQ(::mkdirat(fd, "x y", 0755), 0);
      }
    });
    ASSERT_GT(longRel.size(), 5000u);
    SetSuffixes({"3fa9c"});

    RunOutcome out = [&] {
      // The limit is set inside the lambda, so it covers the run and not the checks that follow
      // it.
      testsupport::FdLimit limit(64);
      return autocorrect::Run(root, mode, nullptr, {}, suffix_);
    }();
    // The message may hold a path of some 6,000 bytes, so only its start is printed.
    ASSERT_FALSE(out.error) << out.error->text().substr(0, 300);
    ASSERT_TRUE(out.report);
    const Rename folder{longRel + "/x y", longRel + "/x-y", true, kDirReason};
    const Rename file{deep + "/bad name.txt", deep + "/bad-name-3fa9c.txt", false, "unsupported characters"};
    if (mode == Mode::Off) {
      EXPECT_THAT(out.report->Skipped, ElementsAre(folder, file));
      EXPECT_THAT(out.report->Renamed, IsEmpty());
    } else {
      EXPECT_THAT(out.report->Renamed, ElementsAre(folder, file));
      struct stat st {};
      int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
      ASSERT_GE(fd, 0);
      // Goes down one name at a time, opening the next folder relative to the current one before
      // closing that one, so no more than two descriptors are held whatever the depth. This shows
      // the rename on disk without relying on the engine's own report.
      for (const std::string& seg : base::Split(deep, '/')) {
        int next = ::openat(fd, seg.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
      }
      EXPECT_EQ(::fstatat(fd, "bad-name-3fa9c.txt", &st, 0), 0) << "renamed on disk";
      ::close(fd);
    }
  }
}

}  // namespace autocorrect

namespace autocorrect {
namespace {

// A plan must be exactly what a real run then does, free names included, and must leave the
// tree untouched: a tree where folder renames change file paths, two siblings compete for a name
// that only the plan has taken, and targets are taken on disk.
TEST_F(EngineTest, PlanForeseesTheRunAndChangesNothing) {
  WriteFile(at("a b/c d/e f.txt"), "1");
  WriteFile(at("x y/one.txt"), "2");
  WriteFile(at("x&y/two.txt"), "3");
  MakeDir(at("tak-en"));
  MakeDir(at("tak en"));
  WriteFile(at("q r/s t.txt"), "4");
  WriteFile(at("q-r/kept.txt"), "5");
  WriteFile(at("ok.txt"), "6");
  const std::vector<std::string> before = ListTree(dir_.path());

  for (Mode mode : {Mode::Auto, Mode::Interactive}) {
    SCOPED_TRACE(static_cast<int>(mode));
    SetSuffixes({"3fa9c", "b0b0b", "c0c0c"});
    RunOutcome plan = Plan(dir_.path(), mode, {}, suffix_);
    ASSERT_FALSE(plan.error) << plan.error->text();
    EXPECT_EQ(ListTree(dir_.path()), before);
    // "x y" must get "x-y-1" although no "x-y" exists on disk: the plan has to remember the names
    // it has given out itself. "tak-en" and "q-r" are taken on disk and also lead to "-1". The
    // files are listed under their folders' planned names, as in "q-r-1/s t.txt". Interactive mode
    // plans the same list, as if each proposal were accepted.
    EXPECT_THAT(plan.report->Renamed,
                ElementsAre(Rename{"a b/c d", "a b/c-d", true, kDirReason}, Rename{"x&y", "x-y", true, kDirReason},
                            Rename{"x y", "x-y-1", true, kDirReason}, Rename{"tak en", "tak-en-1", true, kDirReason},
                            Rename{"q r", "q-r-1", true, kDirReason}, Rename{"a b", "a-b", true, kDirReason},
                            Rename{"a-b/c-d/e f.txt", "a-b/c-d/e-f-3fa9c.txt", false, "unsupported characters"},
                            Rename{"q-r-1/s t.txt", "q-r-1/s-t-b0b0b.txt", false, "unsupported characters"}));
    // An original path has to pass through several records: "a b/c d" becomes "a b/c-d", then "a
    // b" becomes "a-b", and last the file gets its new name. A file with a valid name, such as
    // "one.txt", changes only through its folder.
    EXPECT_EQ(MapPath(plan.report->Renamed, "a b/c d/e f.txt"), "a-b/c-d/e-f-3fa9c.txt");
    EXPECT_EQ(MapPath(plan.report->Renamed, "x y/one.txt"), "x-y-1/one.txt");
  }

  SetSuffixes({"3fa9c", "b0b0b", "c0c0c"});
  RunOutcome planned = Plan(dir_.path(), Mode::Auto, {}, suffix_);
  // The plan has drawn two suffixes by now. Without starting the list again, the run would begin
  // at c0c0c, and its file names would differ from the planned ones.
  SetSuffixes({"3fa9c", "b0b0b", "c0c0c"});
  RunOutcome done = autocorrect::Run(dir_.path(), Mode::Auto, nullptr, {}, suffix_);
  ASSERT_FALSE(done.error) << done.error->text();
  EXPECT_EQ(done.report->Renamed, planned.report->Renamed);

  // In mode Off a plan is the run's own report, and nothing moves either way.
  RunOutcome offPlan = Plan(dir_.path(), Mode::Off, {}, suffix_);
  ASSERT_FALSE(offPlan.error);
  EXPECT_THAT(offPlan.report->Renamed, IsEmpty());
}

}  // namespace
}  // namespace autocorrect
