/*
 * Sends completion requests to the demo tree through RunDemo and compares the answers, then checks
 * the shell scripts that send such requests. A request is __complete or __completeNoDesc followed
 * by the words typed so far, and the last word is the one to complete. The answer on stdout has
 * one choice per line, with a tab and a description in the first form, and ends with a colon and a
 * directive number. Table rows run on a DemoState of their own, so an option value stored by one
 * row cannot reach the next.
 */
#include <gtest/gtest.h>

#include "cli/demo_tree.h"

namespace {

using clitest::DemoState;
using clitest::RunDemo;

// In these rows directive 4 goes with choices the program settles itself, even an empty list, and
// 0 leaves the word to the shell. The order of choices counts, since stdout is compared whole. For
// "-ydteam" the y takes no value, so d follows in the same word and takes "team", which leaves
// "sy" to complete.
TEST(Completion, AnswersRequestsWithChoicesAndADirective) {
  struct Case {
    // An empty last string stands for a word not yet begun, as when the cursor follows a space.
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"__complete", "sy"}, "sync\tUploads files from the specified directory\n:4\n"},
      {{"__complete", "s"}, "status\tShow what has been uploaded from this machine\n"
                            "sync\tUploads files from the specified directory\n:4\n"},
      {{"__completeNoDesc", "s"}, "status\nsync\n:4\n"},
      // Options before the command name do not hide it.
      {{"__complete", "-d", "team", "sy"}, "sync\tUploads files from the specified directory\n:4\n"},
      // ...in any form the parser takes: a value attached, grouped short options, "=".
      {{"__complete", "-dteam", "sy"}, "sync\tUploads files from the specified directory\n:4\n"},
      {{"__complete", "-ydteam", "sy"}, "sync\tUploads files from the specified directory\n:4\n"},
      {{"__complete", "-yd", "team", "sy"}, "sync\tUploads files from the specified directory\n:4\n"},
      {{"__complete", "--domain=team", "sy"}, "sync\tUploads files from the specified directory\n:4\n"},
      {{"__completeNoDesc", "sync", "-c5", "--ov"}, "--overwrite\n:4\n"},
      // A letter that is no option: nothing to offer.
      {{"__complete", "-qx", "sy"}, ":0\n"},
      // An option with a fixed set of values offers them, in every form.
      {{"__complete", "sync", "--autocorrect", ""},
       "auto\tRename without asking\ninteractive\tAsk first\noff\tOnly warn\n:4\n"},
      {{"__completeNoDesc", "sync", "--autocorrect", "i"}, "interactive\n:4\n"},
      {{"__completeNoDesc", "sync", "--autocorrect=o"}, "off\n:4\n"},
      {{"__completeNoDesc", "-dteam", "sync", "x", "--autocorrect", "a"}, "auto\n:4\n"},
      {{"__complete", "sync", "--ov"}, "--overwrite\tReplace files that already exist\n:4\n"},
      {{"__complete", "sync", "./dir", "--c"},
       "--config\tconfig file\n--cache\tPath to the cache file\n--concurrency\tNumber of concurrent uploads\n:4\n"},
      // An option already given is not offered again; inherited ones come first.
      {{"__completeNoDesc", "sync", "--cache", "x", "--c"}, "--config\n--concurrency\n:4\n"},
      {{"__completeNoDesc", "login", "-"},
       "--config\n--domain\n-d\n--non-interactive\n-y\n--token\n--help\n-h\n--no-verify\n--upload-url\n:4\n"},
      // The value of an option, and the directory of sync: the shell completes file names.
      {{"__complete", "sync", "--cache", ""}, ":0\n"},
      {{"__complete", "sync", "--cache="}, ":0\n"},
      {{"__complete", "sync", ""}, ":0\n"},
      {{"__complete", "sync", "--", "--ov"}, ":0\n"},
      {{"__complete", "help", "s"}, "status\tShow what has been uploaded from this machine\n"
                                    "sync\tUploads files from the specified directory\n:4\n"},
      {{"__completeNoDesc", "completion", ""}, "bash\nfish\npowershell\nzsh\n:4\n"},
      {{"__completeNoDesc", "completion", "bash", ""}, ":4\n"},
      {{"__complete", "sync", "--help", ""}, ":4\n"},
      {{"__complete", "nope", ""}, ":0\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    DemoState s;
    auto o = RunDemo(s, c.args);
    // A request that leads nowhere, such as "nope", still exits with 0: the answer is ":0", not an
    // error.
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
    // The readable form of the directive goes to stderr, which keeps it out of the choices on
    // stdout.
    EXPECT_NE(o.err.find("Completion ended with directive: "), std::string::npos) << o.err;
  }
}

// "__" is the start of the hidden names. If those were candidates for suggestions, the error would
// carry a "Did you mean this?" block, as "lo" does for login, and the exact comparison would fail.
TEST(Completion, RequestCommandIsHiddenAndNeverSuggested) {
  DemoState s;
  EXPECT_EQ(RunDemo(s, {"--help"}).out.find("__complete"), std::string::npos);
  auto o = RunDemo(s, {"__"});
  EXPECT_EQ(o.err, "Error: unknown command \"__\" for \"kelvane-cli\"\nRun 'kelvane-cli --help' for usage.\n");
}

TEST(Completion, EachShellGetsAScriptThatAsksTheProgram) {
  struct Case {
    // The marker is text peculiar to one shell's way of registering completions, so finding it
    // shows that the right script came out.
    std::string shell, marker;
  } cases[] = {
      {"bash", "complete -o default -F __start_kelvane-cli kelvane-cli"},
      {"zsh", "#compdef kelvane-cli"},
      {"fish", "complete -c kelvane-cli -n '__kelvane-cli_prepare_completions'"},
      {"powershell", "Register-ArgumentCompleter -CommandName 'kelvane-cli'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    DemoState s;
    auto with = RunDemo(s, {"completion", c.shell});
    ASSERT_EQ(with.status, 0) << with.err;
    EXPECT_NE(with.out.find(c.marker), std::string::npos);
    // The space after the name matters: without it the search would also match the start of
    // "__completeNoDesc", and the two kinds of script could not be told apart.
    EXPECT_NE(with.out.find(" __complete "), std::string::npos);
    EXPECT_EQ(with.out.find("__completeNoDesc"), std::string::npos);
    // No script evaluates what the user typed.
    EXPECT_EQ(with.out.find("eval \"${requestComp}\""), std::string::npos);
    EXPECT_EQ(with.out.find("Invoke-Expression -OutVariable"), std::string::npos);
    auto without = RunDemo(s, {"completion", c.shell, "--no-descriptions"});
    EXPECT_NE(without.out.find(" __completeNoDesc "), std::string::npos);
  }
}

}  // namespace
