/*
 * Runs whole command lines through the demo tree and compares what can be seen from outside: exit
 * status, both output streams, the variables bound to options and the recorded steps. Tables cover
 * accepted option forms, errors and step order. The help tests compare texts character by
 * character, so column widths and blank lines count. Some tests run several command lines on one
 * DemoState, and there a value set by an earlier run would still be in place for a later one.
 */
#include <gtest/gtest.h>

#include "cli/demo_tree.h"

namespace {

using clitest::DemoState;
using clitest::RunDemo;

// Builds the label that SCOPED_TRACE prints when a row fails.
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Fields a row does not set are expected at their defaults, so it also shows that nothing else was
// touched. In "-yd team" the y takes no value and d, being the last letter, takes the next word;
// in "-yc5" the c takes the rest, 5. An option that needs a value takes even "--", so "-d -- x"
// gives the domain "--" and leaves x as the directory. "-c 5 sync" works although -c belongs to
// sync.
TEST(Shell, AcceptsEveryOptionForm) {
  struct Case {
    std::vector<std::string> args;
    std::string domain;
    bool y;
    int64_t concurrency;
    bool overwrite;
    // The single positional argument that must reach the steps. A lone "-" counts as one, and so
    // does "-d" after "--".
    std::string args0;
  } cases[] = {
      {{"-d", "team", "sync", "./dir"}, "team", false, 10, false, "./dir"},
      {{"sync", "./dir", "-d", "team"}, "team", false, 10, false, "./dir"},
      {{"--domain=team", "sync", "./dir"}, "team", false, 10, false, "./dir"},
      {{"sync", "-yd", "team", "./dir"}, "team", true, 10, false, "./dir"},
      {{"-yd", "team", "sync", "./dir"}, "team", true, 10, false, "./dir"},
      {{"sync", "-dteam", "./dir"}, "team", false, 10, false, "./dir"},
      {{"sync", "-c5", "./dir"}, "", false, 5, false, "./dir"},
      {{"sync", "-c", "5", "./dir"}, "", false, 5, false, "./dir"},
      {{"sync", "-c=5", "./dir"}, "", false, 5, false, "./dir"},
      {{"-c", "5", "sync", "./dir"}, "", false, 5, false, "./dir"},
      {{"sync", "-yc5", "./dir"}, "", true, 5, false, "./dir"},
      {{"sync", "--concurrency", "-3", "./dir"}, "", false, -3, false, "./dir"},
      {{"sync", "--concurrency=0x10", "./dir"}, "", false, 16, false, "./dir"},
      {{"sync", "./dir", "--overwrite"}, "", false, 10, true, "./dir"},
      {{"sync", "--overwrite=true", "./dir"}, "", false, 10, true, "./dir"},
      {{"sync", "--overwrite=false", "./dir"}, "", false, 10, false, "./dir"},
      {{"sync", "-y=false", "./dir"}, "", false, 10, false, "./dir"},
      {{"sync", "--", "-d"}, "", false, 10, false, "-d"},
      {{"sync", "-d", "--", "x"}, "--", false, 10, false, "x"},
      {{"sync", "-"}, "", false, 10, false, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args));
    // A new state for each row: values left by the previous one would otherwise show up as
    // results, and as defaults of the next tree.
    DemoState s;
    auto o = RunDemo(s, c.args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(s.domain, c.domain);
    EXPECT_EQ(s.nonInteractive, c.y);
    EXPECT_EQ(s.concurrency, c.concurrency);
    EXPECT_EQ(s.overwrite, c.overwrite);
    // Stops the test before the element is read if the count is wrong.
    ASSERT_EQ(s.args.size(), 1u);
    EXPECT_EQ(s.args[0], c.args0);
  }
}

// The directory may stand between the repeats without disturbing their order. An empty value is
// kept as an entry, and "--exclude=a=b" is split at the first "=", giving "a=b".
TEST(Shell, RepeatableOptionsKeepEveryValueInOrder) {
  DemoState s;
  auto o = RunDemo(s, {"sync", "--exclude", "*.o", "./dir", "--exclude=build/", "--exclude", "", "--exclude=a=b"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(s.excludes, (std::vector<std::string>{"*.o", "build/", "", "a=b"}));
  EXPECT_EQ(RunDemo(s, {"sync", "./dir", "--exclude"}).err, "Error: flag needs an argument: --exclude\n");
}

// An unknown letter is reported with what is left of its group: in "-yxz" the y is accepted, x is
// not, and the message names "-xz".
TEST(Shell, ReportsParserAndArgumentErrorsOnceWithoutUsage) {
  // This hint follows an unknown command at the root; "login extra" names the sub-command in its
  // error and goes without it.
  const std::string run = "Run 'kelvane-cli --help' for usage.\n";
  // Suggestions cover a near miss ("synk"), a difference in case ("SYNC") and a beginning ("lo");
  // "upload" is close to nothing and gets none. With "stat --bogus" the unknown command is
  // reported, not the unknown option.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"status", "--bogus"}, "Error: unknown flag: --bogus\n"},
      {{"--bogus"}, "Error: unknown flag: --bogus\n"},
      {{"sync", "d", "-x"}, "Error: unknown shorthand flag: 'x' in -x\n"},
      {{"sync", "d", "-yx"}, "Error: unknown shorthand flag: 'x' in -x\n"},
      {{"sync", "d", "-yxz"}, "Error: unknown shorthand flag: 'x' in -xz\n"},
      {{"sync", "d", "--cache"}, "Error: flag needs an argument: --cache\n"},
      {{"sync", "d", "-c"}, "Error: flag needs an argument: 'c' in -c\n"},
      {{"sync", "d", "-yc"}, "Error: flag needs an argument: 'c' in -c\n"},
      {{"sync", "d", "---x"}, "Error: bad flag syntax: ---x\n"},
      {{"sync", "d", "--=x"}, "Error: bad flag syntax: --=x\n"},
      {{"sync", "d", "-c", "x"},
       "Error: invalid argument \"x\" for \"-c, --concurrency\" flag: strconv.ParseInt: parsing \"x\": invalid syntax\n"},
      {{"sync", "d", "--concurrency=1e3"},
       "Error: invalid argument \"1e3\" for \"-c, --concurrency\" flag: strconv.ParseInt: parsing \"1e3\": invalid syntax\n"},
      {{"sync", "d", "-c", "99999999999999999999"},
       "Error: invalid argument \"99999999999999999999\" for \"-c, --concurrency\" flag: strconv.ParseInt: parsing "
       "\"99999999999999999999\": value out of range\n"},
      {{"sync", "d", "--overwrite=maybe"},
       "Error: invalid argument \"maybe\" for \"--overwrite\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax\n"},
      {{"sync", "d", "-y=no"},
       "Error: invalid argument \"no\" for \"-y, --non-interactive\" flag: strconv.ParseBool: parsing \"no\": invalid "
       "syntax\n"},
      {{"sync", "d", "--version"}, "Error: unknown flag: --version\n"},
      {{"sync"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"sync", "a", "b"}, "Error: accepts 1 arg(s), received 2\n"},
      {{"login", "extra"}, "Error: unknown command \"extra\" for \"kelvane-cli login\"\n"},
      {{"synk"}, "Error: unknown command \"synk\" for \"kelvane-cli\"\n\nDid you mean this?\n\tsync\n\n" + run},
      {{"SYNC"}, "Error: unknown command \"SYNC\" for \"kelvane-cli\"\n\nDid you mean this?\n\tsync\n\n" + run},
      {{"lo"}, "Error: unknown command \"lo\" for \"kelvane-cli\"\n\nDid you mean this?\n\tlogin\n\n" + run},
      {{"-d", "team", "stat", "--bogus"},
       "Error: unknown command \"stat\" for \"kelvane-cli\"\n\nDid you mean this?\n\tstatus\n\n" + run},
      {{"upload"}, "Error: unknown command \"upload\" for \"kelvane-cli\"\n" + run},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args));
    DemoState s;
    auto o = RunDemo(s, c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.err);
    // Errors go to stderr alone, so a reader of stdout gets no error text mixed in.
    EXPECT_EQ(o.out, "");
    // The lower-case r matters: "preRun:" and "persistentPreRun:" do not contain "run:", so this
    // rejects the run step alone. The hook may well have run, as it does for "sync" without a
    // directory.
    for (const auto& e : s.events) EXPECT_EQ(e.find("run:"), std::string::npos) << e;
  }
}

// The lists are compared whole, so an extra, repeated or missing step fails as well as a wrong
// order. status has no preRun step of its own and shows none. The steps of help and completion
// record nothing, so their lists end at the persistent one, which carries the innermost name:
// "bash" for "completion bash".
TEST(Shell, RunsTheStepsInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> events;
    int status;
  } cases[] = {
      {{"sync", "d"}, {"hook", "persistentPreRun:sync", "preRun:sync", "run:sync"}, 0},
      // The hook runs before the argument rule; the configuration step does not.
      {{"sync"}, {"hook"}, 1},
      {{"status"}, {"hook", "persistentPreRun:status", "run:status"}, 0},
      // Help, version and the bare root run nothing.
      {{}, {}, 0},
      {{"--help"}, {}, 0},
      {{"sync", "--help"}, {}, 0},
      {{"sync", "a", "b", "-h"}, {}, 0},
      {{"-v"}, {}, 0},
      // The automatic commands load the configuration like every other.
      {{"help"}, {"hook", "persistentPreRun:help"}, 0},
      {{"help", "sync"}, {"hook", "persistentPreRun:help"}, 0},
      {{"completion", "bash"}, {"hook", "persistentPreRun:bash"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args));
    DemoState s;
    auto o = RunDemo(s, c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(s.events, c.events);
  }
}

// The failure is set on the state, so it hits each command that gets as far as the persistent
// step, including the automatic help and completion commands.
TEST(Shell, AFailingPreRunStopsTheCommandAndIsPrintedOnce) {
  DemoState s;
  s.failPreRun = base::Error("failed to read config file /x: boom");
  for (auto args : std::vector<std::vector<std::string>>{{"sync", "d"}, {"help"}, {"completion", "zsh"}}) {
    SCOPED_TRACE(join(args));
    // The state is shared by the loop, so events of the previous command must go before the last
    // one is examined.
    s.events.clear();
    auto o = RunDemo(s, args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: failed to read config file /x: boom\n");
    EXPECT_EQ(o.out, "");
    // rfind at position 0 tests for a prefix. The failing step being the last event shows that
    // neither preRun nor run came after it.
    EXPECT_EQ(s.events.back().rfind("persistentPreRun:", 0), 0u);
  }
  // Version and help never reach the configuration.
  auto v = RunDemo(s, {"--version"});
  // failPreRun is still set here, so success means the step was not called at all.
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "kelvane-cli version 1.1.3\n");
  EXPECT_EQ(RunDemo(s, {"--help"}).status, 0);
}

// Commands and options are listed by name, not in the order the tree adds them: domain comes
// before non-interactive although it is added last. completion, help, --help and --version are not
// declared by the demo tree. The option texts line up three spaces after the longest entry,
// "--non-interactive", so a longer name would shift the whole block.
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
    "  status      Show what has been uploaded from this machine\n"
    "  sync        Uploads files from the specified directory\n"
    "\n"
    "Flags:\n"
    "      --config string     config file\n"
    "  -d, --domain string     Target domain for file uploads\n"
    "  -h, --help              help for kelvane-cli\n"
    "  -y, --non-interactive   disable interactive prompts\n"
    "      --token string      access token (overrides config file)\n"
    "  -v, --version           version for kelvane-cli\n"
    "\n"
    "Use \"kelvane-cli [command] --help\" for more information about a command.\n";

// The four inherited options as sub-commands show them. --help is not here because commands list
// their own, and --version is missing because it belongs to the root alone.
const char* kGlobalFlags =
    "Global Flags:\n"
    "      --config string     config file\n"
    "  -d, --domain string     Target domain for file uploads\n"
    "  -y, --non-interactive   disable interactive prompts\n"
    "      --token string      access token (overrides config file)\n";

// One state serves all the runs below; they pass no option that stores a value, so the defaults
// shown in help stay as they were.
TEST(Shell, HelpUsesTheStockLayout) {
  DemoState s;
  for (auto args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"-h"}, {"help"}}) {
    SCOPED_TRACE(join(args));
    auto o = RunDemo(s, args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, kRootHelp);
    EXPECT_EQ(o.err, "");
  }

  // The conversion to std::string is needed for the "+" that follows, since two C strings cannot
  // be added. Defaults appear for text and numbers that are set, (default "off") and (default 10),
  // but not for a false switch or an empty list.
  const std::string syncHelp = std::string(
      "Recursively scans the given directory.\n"
      "\n"
      "Usage:\n"
      "  kelvane-cli sync <directory> [flags]\n"
      "\n"
      "Flags:\n"
      "      --autocorrect string   Name check mode: off, auto or interactive (default \"off\")\n"
      "      --cache string         Path to the cache file (default \"demo.cache\")\n"
      "  -c, --concurrency int      Number of concurrent uploads (default 10)\n"
      "      --exclude PATTERN      Leave out what matches PATTERN (repeatable)\n"
      "  -h, --help                 help for sync\n"
      "      --overwrite            Replace files that already exist\n"
      "\n") + kGlobalFlags;
  EXPECT_EQ(RunDemo(s, {"sync", "--help"}).out, syncHelp);
  EXPECT_EQ(RunDemo(s, {"help", "sync"}).out, syncHelp);

  // No long text: the short one; the default of an option is what its variable held.
  s.uploadURL = "https://other.example/up";
  // --no-verify is false and shows no default, and the column is set by "--upload-url string", the
  // longest entry here.
  const std::string loginHelp = std::string(
      "Store an access token for a domain\n"
      "\n"
      "Usage:\n"
      "  kelvane-cli login [flags]\n"
      "\n"
      "Flags:\n"
      "  -h, --help                help for login\n"
      "      --no-verify           store the token without checking it\n"
      "      --upload-url string   upload endpoint (default \"https://other.example/up\")\n"
      "\n") + kGlobalFlags;
  EXPECT_EQ(RunDemo(s, {"login", "-h"}).out, loginHelp);

  // completion by itself just groups its sub-commands: its usage line says "[command]", and
  // running it alone prints this help with the closing hint after the global options.
  const std::string completionHelp = std::string(
      "Generate the autocompletion script for kelvane-cli for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.\n"
      "\n"
      "Usage:\n"
      "  kelvane-cli completion [command]\n"
      "\n"
      "Available Commands:\n"
      "  bash        Generate the autocompletion script for bash\n"
      "  fish        Generate the autocompletion script for fish\n"
      "  powershell  Generate the autocompletion script for powershell\n"
      "  zsh         Generate the autocompletion script for zsh\n"
      "\n"
      "Flags:\n"
      "  -h, --help   help for completion\n"
      "\n") + kGlobalFlags + "\nUse \"kelvane-cli completion [command] --help\" for more information about a command.\n";
  EXPECT_EQ(RunDemo(s, {"completion"}).out, completionHelp);

  // The tail of the help for bash. Start and end are compared separately, which leaves the
  // instructions between them free to change.
  const std::string bashUsage = std::string(
      "Usage:\n"
      "  kelvane-cli completion bash\n"
      "\n"
      "Flags:\n"
      "  -h, --help              help for bash\n"
      "      --no-descriptions   disable completion descriptions\n"
      "\n") + kGlobalFlags;
  std::string bashHelp = RunDemo(s, {"completion", "bash", "--help"}).out;
  // 55 is the length of the first line: 54 characters and the newline.
  EXPECT_EQ(bashHelp.substr(0, 55), "Generate the autocompletion script for the bash shell.\n");
  EXPECT_EQ(bashHelp.substr(bashHelp.size() - bashUsage.size()), bashUsage);

  // help is a command like the others and can explain itself. Its usage line has both "[command]"
  // and "[flags]", because it takes a command path as arguments.
  EXPECT_EQ(RunDemo(s, {"help", "help"}).out,
            std::string("Help provides help for any command in the application.\n"
                        "Simply type kelvane-cli help [path to command] for full details.\n"
                        "\n"
                        "Usage:\n"
                        "  kelvane-cli help [command] [flags]\n"
                        "\n"
                        "Flags:\n"
                        "  -h, --help   help for help\n"
                        "\n") + kGlobalFlags);
}

// An unknown topic is not a failure: the status is 0, but the answer goes to stderr and stdout
// stays empty. The message quotes all the words given, including "sync", which would be a valid
// topic alone.
TEST(Shell, HelpForAnUnknownTopicShowsTheRootUsageOnStderr) {
  DemoState s;
  auto o = RunDemo(s, {"help", "nope", "sync"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  std::string rootUsage = kRootHelp;
  // Drops the description above "Usage:", since the root's usage is printed here without its long
  // text.
  rootUsage = rootUsage.substr(rootUsage.find("Usage:"));
  EXPECT_EQ(o.err, "Unknown help topic [`nope` `sync`]\n" + rootUsage);
}

}  // namespace
