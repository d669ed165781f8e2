// What sync refuses, and how: bad directory arguments, missing domain or token, option values
// out of range, and mode combinations that cannot work.
#include "e2e/sync_e2e.h"

namespace {

using synctest::HasLine;
using synctest::Home;
using synctest::LogLines;
using testsupport::DevServer;
using testsupport::Exists;
using testsupport::RunCli;
using testsupport::TempDir;
using testsupport::WriteFile;

// The arguments are relative and the child runs inside the temporary folder, so a message built
// from a resolved absolute path would not match.
TEST(SyncErrorsE2E, DirectoryArgumentProblemsNameTheArgumentAsTyped) {
  Home home;
  DevServer server;
  TempDir dir;
  WriteFile(dir / "plain.txt", "not a folder");
  struct Case {
    std::string arg;
    std::string error;
  };
  // Three different failures of looking up a path: it exists but is a file, it doesn't exist, and
  // one of its parents is a file, which the system reports as "Not a directory".
  std::vector<Case> cases{
      {"plain.txt", "Error: 'plain.txt' is not a directory"},
      {"missing", "Error: directory 'missing' does not exist"},
      {"plain.txt/sub", "Error: cannot access directory 'plain.txt/sub': Not a directory"},
  };
  if (::geteuid() != 0) {  // root searches any folder
    ASSERT_EQ(::mkdir((dir / "locked").c_str(), 0755), 0);
    // The inner folder has to be made before the outer one loses its permissions. With mode 0 on
    // "locked", looking up anything beneath it is denied.
    ASSERT_EQ(::mkdir((dir / "locked/inner").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
    cases.push_back({"locked/inner", "Error: cannot access directory 'locked/inner': Permission denied"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto opts = home.Options();
    opts.cwd = dir.path();
    auto r = RunCli({"sync", c.arg, "-d", synctest::kDomain, "--upload-url", server.url() + "/v1/upload"}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.error + "\n") << "the directory is checked before any log line";
    EXPECT_EQ(r.out, "");
  }
}

TEST(SyncErrorsE2E, MissingDomainOrTokenStopsBeforeTheCacheExists) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
  };
  // The home stores a token for synctest::kDomain alone, so "Other.Domain" passes the domain check
  // and fails at the token. A domain of blanks counts as none.
  std::vector<Case> cases{
      {"no domain", {"sync", dir.path()}, "Error: no domain given: pass -d/--domain\n"},
      {"blank domain", {"sync", dir.path(), "-d", "  "}, "Error: no domain given: pass -d/--domain\n"},
      {"no token", {"sync", dir.path(), "-d", "Other.Domain"},
       "Error: no access token for Other.Domain. Run: kelvane-cli login --domain Other.Domain\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, so a cache file found afterwards can only come from that case's
    // run.
    Home home;
    auto r = RunCli(c.args, home.Options());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.error);
    EXPECT_FALSE(Exists(home.cachePath()));
  }
}

// A mistyped endpoint is refused before anything is sent or opened. Every proxy points at a
// closed port, so a request that left for any other address would fail differently.
TEST(SyncErrorsE2E, MistypedUploadURLIsRefusedBeforeAnythingIsSent) {
  Home home;
  TempDir dir;
  WriteFile(dir / "a.txt", "a");
  auto opts = home.Options();
  // Programs differ in which spelling they read, so both are set.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    opts.env[name] = "http://127.0.0.1:9";
  }
  // An inherited exemption list could let a request bypass the proxies above, so neither spelling
  // is given a value.
  opts.env["NO_PROXY"] = std::nullopt;
  opts.env["no_proxy"] = std::nullopt;
  // The bracket that opens the IPv6 address is never closed, so host and port can't be told apart.
  auto r = RunCli({"sync", dir.path(), "-d", synctest::kDomain, "--upload-url", "http://[::1:8080/v1/upload"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: invalid upload URL \"http://[::1:8080/v1/upload\": parse \"http://[::1:8080/v1/upload\": "
            "missing ']' in host\n");
  EXPECT_FALSE(Exists(home.cachePath()));
}

TEST(SyncErrorsE2E, ConcurrencyIsKeptWithinBounds) {
  Home home;
  DevServer server;
  TempDir dir;  // empty: the run ends after the scan
  const std::string atLeast = "Concurrency must be at least 1. Setting to 1.";
  const std::string capped =
      "Concurrency set very high. Ensure your system and network can handle it. Capping at 100 for safety.";
  // Values outside 1 to 100 are moved to the nearer bound with a line saying so: -5 becomes 1 and
  // 500 becomes 100. The bounds themselves pass without a remark.
  struct Case {
    std::string value;
    std::string extraLine;  // "" = none
    std::string shown;
  };
  for (const Case& c : std::vector<Case>{{"0", atLeast, "1"}, {"-5", atLeast, "1"}, {"500", capped, "100"},
                                         {"100", "", "100"}, {"1", "", "1"}}) {
    SCOPED_TRACE(c.value);
    // Joined with "=", so that "-5" stays part of the option's own argument.
    auto r = home.Sync(server, dir.path(), {"--concurrency=" + c.value});
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = LogLines(r.err);
    ASSERT_FALSE(lines.empty());
    if (c.extraLine.empty()) {
      EXPECT_EQ(lines[0], "Kelvane Cli 1.1.3");
    } else {
      // The adjustment is logged before the version line, which then moves to second place.
      EXPECT_EQ(lines[0], c.extraLine);
      EXPECT_EQ(lines[1], "Kelvane Cli 1.1.3");
    }
    EXPECT_TRUE(HasLine(lines, "Concurrency: " + c.shown));
  }
  {
    SCOPED_TRACE("the hook's line comes before an argument error");
    // The directory is left out on purpose. Exactly two lines are expected, so the run ends before
    // the version line.
    auto r = RunCli({"sync", "-c", "0"}, home.Options());
    EXPECT_EQ(r.status, 1);
    auto lines = LogLines(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0], atLeast);
    EXPECT_EQ(lines[1], "Error: accepts 1 arg(s), received 0");
  }
}

// Both cases are refused after the settings are logged and before any file is renamed, so the file
// with a space in its name must still be there. The short option -y is the --non-interactive named
// in the second message.
TEST(SyncErrorsE2E, AutocorrectModeProblemsComeAfterTheStartLines) {
  Home home;
  DevServer server;
  TempDir dir;
  WriteFile(dir / "my file.txt", "left alone");
  struct Case {
    std::vector<std::string> extra;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{"--autocorrect", "bogus"}, "Error: invalid --autocorrect value \"bogus\" (want auto or interactive)"},
           {{"--autocorrect=interactive", "-y"},
            "Error: --autocorrect=interactive cannot be used with --non-interactive; use --autocorrect=auto"},
       }) {
    SCOPED_TRACE(c.error);
    auto r = home.Sync(server, dir.path(), c.extra);
    EXPECT_EQ(r.status, 1);
    auto lines = LogLines(r.err);
    // Six start lines and the error. ASSERT stops here on any other count, so the indexes below
    // stay in range.
    ASSERT_EQ(lines.size(), 7u) << r.err;
    EXPECT_EQ(lines[0], "Kelvane Cli 1.1.3");
    EXPECT_EQ(lines[5], "Starting upload for directory: " + dir.path());
    EXPECT_EQ(lines[6], c.error);
    EXPECT_TRUE(Exists(home.cachePath())) << "the cache was opened before the run began";
    EXPECT_TRUE(Exists(dir / "my file.txt"));
  }
}

}  // namespace
