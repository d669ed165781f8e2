// A distinctive token (and a proxy or URL password) must never leave the process except in the
// Authorization header: not in standard output or error, not in the cache, not in any file the
// tool leaves in its configuration folder. Each case feeds the secret to a place that once
// echoed it.
#include <dirent.h>
#include <sys/stat.h>

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/redact.h"
#include "e2e/sync_e2e.h"
#include "support/scripted_server.h"

namespace {

using synctest::Home;
using testsupport::ProcessResult;
using testsupport::Reply;
using testsupport::ScriptedAnswer;
using testsupport::RunCli;
using testsupport::ScriptedServer;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr const char* kCanary = "Zx9LEAKCANARY4f1e2d3c4b5a69788796a5b4";
constexpr const char* kProxyPassword = "Pr0xyPassw0rdCanary";
constexpr const char* kURLPassword = "Ur1PassCanary";

// Every regular file below `dir`, skipping `except`.
void forEachFile(const std::string& dir, const std::string& except, const std::function<void(const std::string&)>& f) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      forEachFile(path, except, f);
    } else if (S_ISREG(st.st_mode) && path != except) {
      f(path);
    }
  }
  ::closedir(d);
}

// The secret appears in none of the runs' outputs and in no file of the configuration folder
// but the configuration file itself (which holds the token on purpose).
void expectNowhere(const std::string& secret, const std::vector<ProcessResult>& runs, const Home& home) {
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    EXPECT_EQ(runs[i].out.find(secret), std::string::npos) << runs[i].out;
    EXPECT_EQ(runs[i].err.find(secret), std::string::npos) << runs[i].err;
  }
  size_t files = 0;
  forEachFile(home.configDir(), home.configPath(), [&](const std::string& path) {
    ++files;
    EXPECT_EQ(testsupport::ReadFile(path).find(secret), std::string::npos) << path;
  });
  EXPECT_GT(files, 0u) << "the cache was written";
}

void storeToken(const Home& home, const std::string& token) {
  WriteFile(home.configPath(), R"({"tokens":{"team_archive":")" + token + "\"}}");
}

TEST(SecretsE2E, AnAnswerThatEchoesTheTokenIsMaskedInLogCacheAndStatus) {
  Home home;
  storeToken(home, kCanary);
  TempDir dir;
  WriteFile(dir / "a.txt", "a");
  ScriptedServer srv;
  srv.SetDefault(Reply(400, "Bad Request",
                       std::string(R"({"error":"bad upload","headers":{"authorization":"Token )") + kCanary + "\"}}"));
  auto sync = RunCli({"sync", dir.path(), "-d", synctest::kDomain, "--upload-url", srv.URL("/v1/upload")}, home.Options());
  EXPECT_EQ(sync.status, 1) << sync.err;
  ASSERT_FALSE(srv.Requests().empty());
  EXPECT_EQ(srv.Requests()[0].Header("Authorization"), "Token " + std::string(kCanary)) << "the header still carries it";
  EXPECT_NE(sync.err.find(base::MaskToken(kCanary)), std::string::npos) << "the answer is shown, masked: " << sync.err;

  auto status = RunCli({"status", "-d", synctest::kDomain, "--filter", "FAILED"}, home.Options());
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find(base::MaskToken(kCanary)), std::string::npos) << status.out;
  auto summary = RunCli({"status"}, home.Options());
  expectNowhere(kCanary, {sync, status, summary}, home);
}

TEST(SecretsE2E, ParserMessagesNeverQuoteTheToken) {
  Home home;
  const std::string masked = base::MaskToken(kCanary);
  struct Case {
    std::string name;
    std::string config;  // empty: the stored token as Home writes it
    std::vector<std::string> args;
    std::string wantErr;
  } cases[] = {
      {"a config with a missing closing quote", R"({"tokens":{"team_archive":")" + std::string(kCanary) + "}}",
       {"whoami"},
       "Error: failed to unmarshal config data from " + home.configPath() +
           ": parse error at line 1, column 67: syntax error while parsing value - invalid string: missing closing "
           "quote\n"},
      {"a single dash", "", {"whoami", "-token=" + std::string(kCanary)},
       "Error: unknown shorthand flag: 't' in -token=" + masked + "\n"},
      {"three dashes", "", {"whoami", "---token=" + std::string(kCanary)}, "Error: bad flag syntax: ---token=" + masked + "\n"},
      {"after another shorthand", "", {"sync", "x", "-yToken=" + std::string(kCanary)},
       "Error: unknown shorthand flag: 'T' in -Token=" + masked + "\n"},
  };
  std::vector<ProcessResult> runs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.config.empty()) WriteFile(home.configPath(), c.config);
    auto r = RunCli(c.args, home.Options());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.wantErr);
    runs.push_back(r);
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].err.find(kCanary), std::string::npos) << runs[i].err;
  }
}

TEST(SecretsE2E, ProxyAndURLPasswordsAreMaskedInEveryLine) {
  Home home;
  storeToken(home, kCanary);
  TempDir dir;
  WriteFile(dir / "a.txt", "a");
  ScriptedServer srv;
  srv.SetDefault(Reply(400, "Bad Request", "no file"));

  // A proxy that cannot be used (a blank in its user name; nothing listens on its port): the
  // library's error quotes the setting.
  auto opts = home.Options();
  const std::string proxy = std::string("http://corp user:") + kProxyPassword + "@127.0.0.1:9";
  opts.env["http_proxy"] = proxy;
  opts.env["HTTPS_PROXY"] = proxy;
  opts.env["no_proxy"] = std::nullopt;
  opts.env["NO_PROXY"] = std::nullopt;
  const std::string userURL = "http://bob:" + std::string(kURLPassword) + "@127.0.0.1:" + std::to_string(srv.port()) +
                              "/v1/upload";
  auto sync = RunCli({"sync", dir.path(), "-d", synctest::kDomain, "--upload-url", userURL}, opts);
  EXPECT_EQ(sync.status, 1) << sync.err;
  auto status = RunCli({"status", "-d", synctest::kDomain, "--filter", "FAILED"}, opts);
  EXPECT_NE(status.out.find("a.txt"), std::string::npos) << status.out;

  auto login = RunCli({"login", "-d", "example.org", "--token", kCanary, "--upload-url", userURL},
                      home.Options());
  EXPECT_EQ(login.status, 0) << login.err;
  EXPECT_NE(login.out.find("Verifying against http://bob:***@127.0.0.1:"), std::string::npos) << login.out;

  for (const char* secret : {kProxyPassword, kURLPassword}) {
    SCOPED_TRACE(secret);
    expectNowhere(secret, {sync, status, login}, home);
    EXPECT_EQ(testsupport::ReadFile(home.configPath()).find(secret), std::string::npos);
  }
}

// A script's token comes from the command line, the environment or the store, in that order;
// whichever is used is the one in the header and is masked wherever the service echoes it.
TEST(SecretsE2E, TokenFromFlagThenEnvironmentThenStore) {
  const std::string flag = std::string(kCanary) + "FLAG", env = std::string(kCanary) + "ENV",
                    stored = std::string(kCanary) + "STORED";
  struct Case {
    const char* name;
    bool withFlag;
    std::optional<std::string> env;  // KELVANE_TOKEN
    bool withStored;
    std::string want;  // the token sent; empty: the run stops before any request
  } cases[] = {
      {"flag over environment and store", true, env, true, flag},
      {"environment over store", false, env, true, env},
      {"environment alone, nothing stored", false, env, false, env},
      {"store when the environment is unset", false, std::nullopt, true, stored},
      {"an empty variable counts as unset", false, "", true, stored},
      {"nothing anywhere", false, std::nullopt, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    if (c.withStored) storeToken(home, stored); else WriteFile(home.configPath(), R"({"tokens":{}})");
    TempDir dir;
    WriteFile(dir / "a.txt", "a");
    ScriptedServer srv;
    srv.SetDefault(Reply(401, "Unauthorized", R"({"error":"unknown token )" + c.want + "\"}"));
    std::vector<std::string> args{"sync", dir.path(), "-d", synctest::kDomain, "--upload-url", srv.URL("/v1/upload")};
    if (c.withFlag) args.insert(args.end(), {"--token", flag});
    auto opts = home.Options();
    opts.env["KELVANE_TOKEN"] = c.env;
    auto r = RunCli(args, opts);
    EXPECT_EQ(r.status, 1) << r.err;
    if (c.want.empty()) {
      EXPECT_TRUE(srv.Requests().empty());
      EXPECT_NE(r.err.find("no access token for team-archive"), std::string::npos) << r.err;
      continue;
    }
    ASSERT_FALSE(srv.Requests().empty());
    EXPECT_EQ(srv.Requests()[0].Header("Authorization"), "Token " + c.want);
    EXPECT_NE(r.err.find(base::MaskToken(c.want)), std::string::npos) << r.err;
    for (const std::string& secret : {flag, env, stored}) EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
  }

  // login stores the token of the environment as it would a --token: no prompt, as it is.
  Home home;
  auto opts = home.Options();
  opts.env["KELVANE_TOKEN"] = env;
  auto login = RunCli({"login", "-y", "-d", "ci.example.org", "--no-verify"}, opts);
  EXPECT_EQ(login.status, 0) << login.err;
  EXPECT_NE(testsupport::ReadFile(home.configPath()).find("\"ci_example_org\": \"" + env + "\""), std::string::npos)
      << testsupport::ReadFile(home.configPath());
  EXPECT_EQ(login.out.find(env), std::string::npos) << login.out;
}

// The first line of `text` that holds a raw control byte (C0 but the line end, DEL, C1) or
// invalid UTF-8, or nothing when it is clean.
std::optional<std::string> rawLine(const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (base::ShowName(line) != line) return line;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

// Text from outside, in names and in the service's answers, reaches neither the log, nor a
// printed error, nor a status listing, nor the JSON lines with a raw control byte, and forges
// no line.
TEST(OutsideTextE2E, ControlBytesNeverReachTheTerminal) {
  const std::vector<std::pair<std::string, std::string>> hostile{
      {"newline", "x\nError: forged line"},
      {"clear screen", "x\x1b[2J\x1b[Hy"},
      {"title", "x\x1b]0;pwned\x07y"},
      {"bell", "x\x07y"},
      {"C1", "x\xc2\x9b" "31my"},
      {"invalid UTF-8", "x\xff\xfe" "y"},
  };
  for (const auto& [label, text] : hostile) {
    SCOPED_TRACE(label);
    Home home;
    storeToken(home, kCanary);
    TempDir dir;
    const std::string name = text + ".txt";
    WriteFile(dir / name, "content");
    ScriptedServer srv;
    // A retry first (its line names the file), then a refusal whose body is the hostile text.
    srv.Push(ScriptedAnswer{.code = 503, .reason = "Service Unavailable", .headers = {"Retry-After: 0"}, .body = text});
    srv.SetDefault(Reply(400, "Bad Request", "refused: " + text));
    auto sync = RunCli({"sync", dir.path(), "-d", synctest::kDomain, "-c", "1", "--upload-url",
                        srv.URL("/v1/upload"), "--json"},
                       home.Options());
    EXPECT_EQ(sync.status, 1) << sync.err;
    EXPECT_EQ(rawLine(sync.err), std::nullopt) << sync.err;
    EXPECT_EQ(sync.err.find("\nError: forged line"), std::string::npos) << sync.err;
    EXPECT_NE(sync.err.find("Service asked to retry"), std::string::npos) << sync.err;
    EXPECT_EQ(rawLine(sync.out), std::nullopt) << sync.out;
    bool failed = false;
    for (const auto& line : synctest::LogLines(sync.out)) {
      if (line.empty()) continue;
      auto ev = nlohmann::json::parse(line);
      if (ev["event"] == "failed") {
        failed = true;
        EXPECT_NE(ev["error"].get<std::string>().find("refused: x"), std::string::npos) << line;
      }
    }
    EXPECT_TRUE(failed) << sync.out;

    auto status = RunCli({"status", "-d", synctest::kDomain, "--filter", "FAILED"}, home.Options());
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("refused: x"), std::string::npos) << status.out;
    EXPECT_EQ(rawLine(status.out), std::nullopt) << status.out;

    // login's error quotes the service's refusal.
    ScriptedServer refusing;
    refusing.SetDefault(Reply(403, "Forbidden", "bad token " + text));
    auto login = RunCli({"login", "-d", "example.org", "--token", "tok-0123456789", "--upload-url",
                         refusing.URL("/v1/upload")},
                        home.Options());
    EXPECT_NE(login.status, 0) << login.err;
    EXPECT_NE(login.err.find("bad token x"), std::string::npos) << login.err;
    EXPECT_EQ(rawLine(login.err), std::nullopt) << login.err;
    EXPECT_EQ(login.err.find("\nError: forged line"), std::string::npos) << login.err;
    EXPECT_EQ(rawLine(login.out), std::nullopt) << login.out;
  }
}

}  // namespace
