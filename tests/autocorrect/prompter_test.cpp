/*
 * Drives TerminalPrompter::Ask with scripted input and compares both the returned Answer and the
 * exact text written. Each case feeds an istringstream as the keyboard and collects the prompts in
 * an ostringstream, so typed input is not echoed in the expected output. The shared strings below
 * are the pieces from which that output is built: a header once per question, then a choice line
 * for each attempt, with complaints in between.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "autocorrect/autocorrect.h"
#include "autocorrect/internal.h"

namespace autocorrect {
namespace {

// Compared byte for byte, so the trailing space counts. The two prompts have no line feed because
// the reply is typed on the same line, while the complaints below end with one.
const std::string kChoice = "  [y] rename  [e] edit  [s] skip  [a] rename all  [q] quit : ";
const std::string kNewName = "  new name: ";
const std::string kPlease = "  please answer y, e, s, a or q\n";
const std::string kEmpty = "  name cannot be empty\n";
const std::string kBadFolder = "  that folder name is still not accepted by kelvane; try letters, digits, - and _\n";
const std::string kBadFile =
    "  that file name is still not accepted by kelvane (needs name.ext, letters/digits/-/_ only)\n";

// The third field selects the folder wording of the header and the folder rules for typed names.
const Rename kFile{"docs/my file.txt", "docs/my-file-3fa9c.txt", false, "unsupported characters"};
const Rename kFolder{"a b", "a-b", true, "unsupported characters in folder name"};
const std::string kFileHeader =
    "\n  file  docs/my file.txt\n      -> docs/my-file-3fa9c.txt\n      (unsupported characters)\n";
const std::string kFolderHeader = "\n  folder  a b\n      -> a-b\n      (unsupported characters in folder name)\n";

class PrompterTest : public ::testing::Test {};

TEST_F(PrompterTest, OneLineAnswers) {
  struct Case {
    std::string input;
    bool apply, quit;
    std::string output;  // after the header
  };
  // A bare line feed accepts the proposal, but input that ends before any line feed with nothing
  // except blanks quits, so a closed input never renames. An unknown word repeats the choice line
  // without the header: "x" then "y" gives choice, complaint, choice.
  const Case cases[] = {
      {"y\n", true, false, kChoice},
      {"Y\n", true, false, kChoice},
      {" yes \n", true, false, kChoice},
      {"YES\r\n", true, false, kChoice},
      {"\n", true, false, kChoice},
      {"y", true, false, kChoice},  // a last line without a line feed still counts
      {"n\n", false, false, kChoice},
      {"no\n", false, false, kChoice},
      {"s\n", false, false, kChoice},
      {"Skip\n", false, false, kChoice},
      {"q\n", false, true, kChoice},
      {"quit\n", false, true, kChoice},
      {"", false, true, kChoice},      // end of input
      {"  \t", false, true, kChoice},  // end of input with only blanks typed
      {"x\ny\n", true, false, kChoice + kPlease + kChoice},
      {"maybe\nyesss\nq\n", false, true, kChoice + kPlease + kChoice + kPlease + kChoice},
      {"x\n", false, true, kChoice + kPlease + kChoice},  // then end of input
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    std::istringstream in(c.input);
    std::ostringstream out;
    TerminalPrompter p(in, out);
    Answer a = p.Ask(kFile);
    EXPECT_EQ(a.apply, c.apply);
    EXPECT_EQ(a.quit, c.quit);
    // Accepting the proposal as it stands leaves newName empty; only the edit path fills it.
    EXPECT_EQ(a.newName, "");
    EXPECT_EQ(out.str(), kFileHeader + c.output);
    EXPECT_FALSE(a.all);
  }
}

TEST_F(PrompterTest, RenameAllAnswersForTheRestOfTheRun) {
  // The answer must set apply as well as all, since it also covers the question being asked.
  for (const char* input : {"a\n", " ALL\n"}) {
    SCOPED_TRACE(input);
    std::istringstream in(input);
    std::ostringstream out;
    TerminalPrompter p(in, out);
    Answer a = p.Ask(kFolder);
    EXPECT_TRUE(a.apply);
    EXPECT_FALSE(a.quit);
    EXPECT_TRUE(a.all);
    EXPECT_EQ(out.str(), kFolderHeader + kChoice);
  }
}

TEST_F(PrompterTest, EditDialogue) {
  struct Case {
    Rename proposal;
    std::string input;
    Answer want;
    std::string output;  // after the header
  };
  // A rejected name leads back to the choice line, not to the name prompt, so each retry needs
  // another "e". Files need an extension ("noext" fails), whereas folders refuse a dot ("my.dir"
  // fails) and accept "last". Surrounding blanks are trimmed, but case is kept.
  const Case cases[] = {
      {kFile, "e\n  good_name-1.TXT \n", {"good_name-1.TXT", true, false}, kChoice + kNewName},
      {kFile, "edit\n\ne\nno extension\nE\nnoext\ne\nbad name.txt\ne\nok.txt\n", {"ok.txt", true, false},
       kChoice + kNewName + kEmpty + kChoice + kNewName + kBadFile + kChoice + kNewName + kBadFile + kChoice +
           kNewName + kBadFile + kChoice + kNewName},
      {kFile, "e\n../x.txt\ne\na/b.txt\ns\n", {"", false, false},
       kChoice + kNewName + kBadFile + kChoice + kNewName + kBadFile + kChoice},
      {kFolder, "e\nmy.dir\ne\nsub/dir\ne\n Good_Dir \n", {"Good_Dir", true, false},
       kChoice + kNewName + kBadFolder + kChoice + kNewName + kBadFolder + kChoice + kNewName},
      // End of input in the edit: an empty name, then the choice line reads nothing: quit.
      {kFile, "e\n", {"", false, true}, kChoice + kNewName + kEmpty + kChoice},
      // A name typed without a final line feed still counts.
      {kFolder, "e\nlast", {"last", true, false}, kChoice + kNewName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    std::istringstream in(c.input);
    std::ostringstream out;
    TerminalPrompter p(in, out);
    Answer a = p.Ask(c.proposal);
    EXPECT_EQ(a.newName, c.want.newName);
    EXPECT_EQ(a.apply, c.want.apply);
    EXPECT_EQ(a.quit, c.want.quit);
    EXPECT_EQ(out.str(), (c.proposal.IsDir ? kFolderHeader : kFileHeader) + c.output);
  }
}

TEST_F(PrompterTest, TypedAheadLinesServeLaterQuestions) {
  // One prompter serves every question here, and each Ask must consume just its own lines: "y",
  // then "s", then "e" with "new.txt", then "q". The fifth call finds nothing left and quits.
  std::istringstream in("y\ns\ne\nnew.txt\nq\n");
  std::ostringstream out;
  TerminalPrompter p(in, out);
  EXPECT_TRUE(p.Ask(kFile).apply);
  Answer second = p.Ask(kFolder);
  EXPECT_FALSE(second.apply);
  EXPECT_FALSE(second.quit);
  EXPECT_EQ(p.Ask(kFile).newName, "new.txt");
  EXPECT_TRUE(p.Ask(kFile).quit);
  EXPECT_TRUE(p.Ask(kFile).quit);  // input exhausted
  EXPECT_EQ(out.str(), kFileHeader + kChoice + kFolderHeader + kChoice + kFileHeader + kChoice + kNewName +
                           kFileHeader + kChoice + kFileHeader + kChoice);
}

}  // namespace
}  // namespace autocorrect
