// The shell through the built binary: help, version, the order of the start-up steps,
// error reporting, the configuration location and bash completion in a real bash.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/strings.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::RunCli;
using testsupport::TempDir;
using testsupport::WriteFile;

const char* kRootHelp =
    "kelvane-cli is a CLI application that allows you to upload files\n"
    "from a specified directory to a kelvane storage server. It supports concurrent uploads,\n"
    "tracks file status, and can resume uploads.\n"
    "\n"
    "Usage:\n"
    "  kelvane-cli [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "  login       Store an access token for a domain\n"
    "  logout      Remove the stored access token for a domain\n"
    "  status      Show what has been uploaded from this machine\n"
    "  sync        Uploads files from the specified directory\n"
    "  upgrade     Upgrade kelvane-cli to the latest published version\n"
    "  whoami      Show which domains have a stored token\n"
    "\n"
    "Flags:\n"
    "      --config string     config file\n"
    "  -d, --domain string     Target domain for file uploads\n"
    "  -h, --help              help for kelvane-cli\n"
    "  -y, --non-interactive   disable interactive prompts\n"
    "      --token string      access token (overrides $KELVANE_TOKEN and the config file)\n"
    "  -v, --version           version for kelvane-cli\n"
    "\n"
    "Use \"kelvane-cli [command] --help\" for more information about a command.\n";

// A home of its own for every test: the binary never sees the real configuration.
class ShellE2E : public ::testing::Test {
 protected:
  ProcessResult run(const std::vector<std::string>& args) { return RunCli(args, opts()); }

  ProcessOptions opts() {
    ProcessOptions o;
    o.env["HOME"] = home.path();
    o.env["XDG_CONFIG_HOME"] = std::nullopt;
    o.cwd = home.path();
    return o;
  }

  std::string configPath() { return home / ".config/kelvane-cli/config.json"; }

  // Runs `tries` (lines "try LINE WORD...": COMP_WORDS as bash splits LINE at blanks, "="
  // and ":", the cursor at the end) in bash with the tool's completion script loaded; each
  // prints its choices joined by "|". The requests go through a stand-in that logs their
  // arguments to argv.log in the home, then runs the real binary.
  ProcessResult bashComplete(const std::string& tries) {
    auto script = run({"completion", "bash"});
    EXPECT_EQ(script.status, 0) << script.err;
    WriteFile(home / "kelvane-cli.bash", script.out);
    const std::string driver = R"(
source "$1" || exit 9
try() {
  COMP_LINE=$1; shift
  COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  __start_kelvane-cli 2>/dev/null
  local IFS='|'
  echo "${COMPREPLY[*]}"
}
)" + tries;
    WriteFile(home / "bin/kelvane-cli",
              "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$HOME/argv.log\"\nexec '" + testsupport::CliPath() + "' \"$@\"\n");
    EXPECT_EQ(::chmod((home / "bin/kelvane-cli").c_str(), 0755), 0);
    ProcessOptions o = opts();
    const char* path = std::getenv("PATH");
    o.env["PATH"] = (home / "bin") + ":" + (path ? path : "/usr/bin:/bin");
    o.env["COLUMNS"] = "80";
    return testsupport::RunProcess("/bin/bash", {"--norc", "--noprofile", "-c", driver, "bash", home / "kelvane-cli.bash"}, o);
  }

  // A command of the tool that has gone missing fails every test that names it.
  bool registered(const std::string& name) { return run({name, "--help"}).status == 0; }

  TempDir home;
};

TEST_F(ShellE2E, NoArgumentsPrintsTheRootHelp) {
  auto r = run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (const char* c : {"login", "logout", "whoami", "status", "sync", "upgrade"}) {
    EXPECT_TRUE(registered(c)) << c << " is missing from the command tree";
  }
  EXPECT_EQ(r.out, kRootHelp);
  EXPECT_EQ(run({"--help"}).out, kRootHelp);
}

// The manual page the package installs is printed by the program: every command of the
// root help has its section, with the version of this build.
TEST_F(ShellE2E, ManualPageCoversEveryCommand) {
  auto page = run({"__manpage"});
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_NE(page.out.find("\"kelvane\\-cli 1.1.3\""), std::string::npos);
  const std::string help = run({"--help"}).out;
  const size_t from = help.find("Available Commands:\n");
  ASSERT_NE(from, std::string::npos);
  const std::string list = help.substr(from, help.find("\n\n", from) - from);
  int commands = 0;
  for (size_t at = list.find("\n  "); at != std::string::npos; at = list.find("\n  ", at + 1)) {
    const std::string name = list.substr(at + 3, list.find(' ', at + 3) - at - 3);
    EXPECT_NE(page.out.find(".SS \"kelvane\\-cli " + name), std::string::npos) << name;
    ++commands;
  }
  EXPECT_GE(commands, 8);
}

TEST_F(ShellE2E, VersionAndHelpNeverReadTheConfiguration) {
  WriteFile(configPath(), "{\"tokens\": ");
  for (const char* flag : {"--version", "-v"}) {
    auto r = run({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, "kelvane-cli version 1.1.3\n");
    EXPECT_EQ(r.err, "");
  }
  auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("kelvane-cli is a CLI application", 0), 0u);

  // The help command runs the configuration step like every command that runs.
  auto cmd = run({"help"});
  EXPECT_EQ(cmd.status, 1);
  EXPECT_EQ(cmd.out, "");
  EXPECT_EQ(cmd.err,
            "Error: failed to unmarshal config data from " + configPath() +
                ": parse error at line 1, column 12: syntax error while parsing value - unexpected end of input; "
                "expected '[', '{', or a literal\n");

  // A configuration that cannot be read at all stops it the same way.
  std::remove(configPath().c_str());
  ASSERT_EQ(::mkdir(configPath().c_str(), 0700), 0);
  auto unreadable = run({"help"});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.err, "Error: failed to read config file " + configPath() + ": read " + configPath() +
                                ": Is a directory\n");
  EXPECT_EQ(run({"-v"}).status, 0);
}

TEST_F(ShellE2E, ConfigurationLocation) {
  // Nothing is created by a command that only reads.
  EXPECT_EQ(run({"help"}).status, 0);
  EXPECT_FALSE(testsupport::Exists(home / ".config"));

  auto o = opts();
  o.env["XDG_CONFIG_HOME"] = "relative/config";
  auto r = RunCli({"help"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: failed to get user config directory: path in $XDG_CONFIG_HOME is relative\n");

  o.env["XDG_CONFIG_HOME"] = std::nullopt;
  o.env["HOME"] = std::nullopt;
  r = RunCli({"help"}, o);
  EXPECT_EQ(r.err, "Error: failed to get user config directory: neither $XDG_CONFIG_HOME nor $HOME are defined\n");

  // --config is used as given, relative to the working directory.
  WriteFile(home / "mine.json", "[");
  r = run({"help", "--config", "mine.json"});
  EXPECT_EQ(r.err.rfind("Error: failed to unmarshal config data from mine.json: ", 0), 0u) << r.err;
}

TEST_F(ShellE2E, ErrorsArePrintedOnceWithoutUsage) {
  struct Case {
    std::string command;  // the command the case is about
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"login", {"login", "extra"}, "Error: unknown command \"extra\" for \"kelvane-cli login\"\n"},
      {"status", {"status", "--bogus"}, "Error: unknown flag: --bogus\n"},
      {"sync", {"synk"},
       "Error: unknown command \"synk\" for \"kelvane-cli\"\n\nDid you mean this?\n\tsync\n\n"
       "Run 'kelvane-cli --help' for usage.\n"},
      // The argument rule comes before the configuration, which is malformed here.
      {"sync", {"sync"}, "Error: accepts 1 arg(s), received 0\n"},
      {"sync", {"sync", "a", "b"}, "Error: accepts 1 arg(s), received 2\n"},
  };
  WriteFile(configPath(), "not json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    EXPECT_TRUE(registered(c.command)) << c.command << " is missing from the command tree";
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// Sources the completion script in a real bash and drives its function the way bash's
// programmable completion does.
TEST_F(ShellE2E, BashCompletionCompletesCommandsAndOptions) {
  for (const char* c : {"login", "status", "sync"}) {
    ASSERT_TRUE(registered(c)) << c << " is missing from the command tree";
  }
  ProcessResult r = bashComplete(R"(
try 'kelvane-cli sy' kelvane-cli sy
try 'kelvane-cli sync --ov' kelvane-cli sync --ov
try 'kelvane-cli -d team sta' kelvane-cli -d team sta
try 'kelvane-cli status --cache=x --fi' kelvane-cli status --cache = x --fi
try 'kelvane-cli sync $(touch pwned) --ov' kelvane-cli sync '$(touch pwned)' --ov
try 'kelvane-cli lo' kelvane-cli lo
try 'kelvane-cli upgrade ' kelvane-cli upgrade ''
try 'kelvane-cli --token s3cr3t-A sta' kelvane-cli --token s3cr3t-A sta
try 'kelvane-cli --token=s3cr3t-B status --fi' kelvane-cli --token = s3cr3t-B status --fi
)");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "sync\n"
            "--overwrite\n"
            "status\n"
            "--filter\n"
            "--overwrite\n"
            "login   (Store an access token for a domain)|logout  (Remove the stored access token for a domain)\n"
            "\n"
            "status\n"
            "--filter\n");
  const std::string argv = testsupport::ReadFile(home / "argv.log");
  EXPECT_NE(argv.find("__complete sync --ov"), std::string::npos) << argv;
  EXPECT_EQ(argv.find("s3cr3t"), std::string::npos) << argv;
  // What was typed went to the program as text; nothing of it ran.
  EXPECT_FALSE(testsupport::Exists(home / "pwned"));
}

// Every way of giving an option's value that the parser accepts keeps completion going, and
// options with a fixed set of values offer them instead of file names.
TEST_F(ShellE2E, BashCompletionAfterEveryOptionFormAndOfOptionValues) {
  struct Case {
    const char* line;   // as typed
    const char* words;  // COMP_WORDS as bash splits it
    const char* want;   // the choices, joined by "|"
  } cases[] = {
      {"kelvane-cli -dteam sta", "kelvane-cli -dteam sta", "status"},
      {"kelvane-cli -yd team sta", "kelvane-cli -yd team sta", "status"},
      {"kelvane-cli -ydteam sta", "kelvane-cli -ydteam sta", "status"},
      {"kelvane-cli --domain=team sta", "kelvane-cli --domain = team sta", "status"},
      {"kelvane-cli sync -c5 --ov", "kelvane-cli sync -c5 --ov", "--overwrite"},
      {"kelvane-cli status --filter F", "kelvane-cli status --filter F", "FAILED"},
      {"kelvane-cli status --filter UPLOADI", "kelvane-cli status --filter UPLOADI", "UPLOADING"},
      {"kelvane-cli status --filter=P", "kelvane-cli status --filter = P", "PENDING"},
      {"kelvane-cli sync --autocorrect i", "kelvane-cli sync --autocorrect i", "interactive"},
      {"kelvane-cli -dteam sync d --autocorrect=a", "kelvane-cli -dteam sync d --autocorrect = a", "auto"},
      {"kelvane-cli completion f", "kelvane-cli completion f", "fish"},
  };
  std::string tries;
  for (const Case& c : cases) tries += std::string("try '") + c.line + "' " + c.words + "\n";
  ProcessResult r = bashComplete(tries);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> got;
  for (size_t start = 0, nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    got.push_back(r.out.substr(start, nl - start));
  }
  ASSERT_EQ(got.size(), std::size(cases)) << r.out;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    EXPECT_EQ(got[i], cases[i].want);
  }
}

}  // namespace
