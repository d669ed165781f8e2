// The completion scripts are shell code: each must at least parse in its own shell, with
// and without descriptions, and carry no template mark left unfilled.
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <string>

#include "cli/scripts.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

std::string findShell(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    std::string path = dir + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

TEST(CompletionScripts, ParseInTheirShells) {
  struct Case {
    const char* shell;
    std::string (*script)(const std::string&, const std::string&);
  } cases[] = {
      {"bash", cli::BashScript},
      {"zsh", cli::ZshScript},
      {"fish", cli::FishScript},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    const std::string shell = findShell(c.shell);
    ASSERT_FALSE(shell.empty()) << c.shell << " is not installed; scripts/setup installs it";
    for (const char* request : {"__complete", "__completeNoDesc"}) {
      SCOPED_TRACE(std::string(c.shell) + " " + request);
      const std::string text = c.script("kelvane-cli", request);
      EXPECT_FALSE(std::regex_search(text, std::regex("@[A-Z]+@"))) << "a template mark is left";
      EXPECT_NE(text.find(request), std::string::npos);
      const std::string file = dir / (std::string("script.") + c.shell);
      testsupport::WriteFile(file, text);
      auto r = testsupport::RunProcess(shell, {"-n", file});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
    }
  }
}

// A syntax error must be caught: the check above would be worthless if "-n" passed anything.
TEST(CompletionScripts, SyntaxCheckCatchesABrokenScript) {
  testsupport::TempDir dir;
  for (const char* shell : {"bash", "zsh", "fish"}) {
    SCOPED_TRACE(shell);
    const std::string path = findShell(shell);
    ASSERT_FALSE(path.empty());
    const std::string file = dir / "broken";
    testsupport::WriteFile(file, "if true\n");
    EXPECT_NE(testsupport::RunProcess(path, {"-n", file}).status, 0);
  }
}

}  // namespace
