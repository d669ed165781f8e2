// login, logout and whoami: the binary against loopback servers, piped input and a
// pseudo-terminal.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/redact.h"
#include "support/devserver.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "support/tempdir.h"

namespace {

using testsupport::ProcessResult;
using testsupport::Reply;
using testsupport::ScriptedAnswer;
using testsupport::ScriptedServer;
using testsupport::TempDir;

// Long and distinctive, so a leak into any output cannot be a coincidence.
const std::string kTokenA = "kvtA_9f3b2c7d1e8a4f60b5c2d9e7";
const std::string kTokenB = "kvtB_0c4e1a9b7f3d2e6a8b1c5d03";
const std::string kProbeTarget = "/v1/upload?alias=kelvane+cli+login+probe&domain_name=";

std::string configJSON(const std::vector<std::pair<std::string, std::string>>& entries) {
  if (entries.empty()) return "{\n  \"tokens\": {}\n}";
  std::string s = "{\n  \"tokens\": {\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    s += "    \"" + entries[i].first + "\": \"" + entries[i].second + "\"" + (i + 1 < entries.size() ? ",\n" : "\n");
  }
  return s + "  }\n}";
}

// A port on which nothing listens: bound once to learn a free number, then released.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One user's home with the configuration in its default place; every run is checked for
// a token showing up in its output.
class Home {
 public:
  std::string home() const { return tmp_ / "home"; }
  std::string configDir() const { return home() + "/.config/kelvane-cli"; }
  std::string config() const { return configDir() + "/config.json"; }
  std::string path(const std::string& rel) const { return tmp_ / rel; }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", home()}, {"XDG_CONFIG_HOME", std::nullopt}};
  }

  ProcessResult cli(const std::vector<std::string>& args, const std::string& input = "") const {
    testsupport::ProcessOptions opts;
    opts.env = env();
    opts.input = input;
    ProcessResult r = testsupport::RunCli(args, opts);
    for (const std::string& t : {kTokenA, kTokenB}) {
      EXPECT_EQ(r.out.find(t), std::string::npos) << "token on standard output: " << r.out;
      EXPECT_EQ(r.err.find(t), std::string::npos) << "token on standard error: " << r.err;
    }
    return r;
  }

 private:
  TempDir tmp_;
};

TEST(Login, ProbeCarriesTheUploadParametersAndAnEmptyBody) {
  Home h;
  ScriptedServer srv;
  srv.Push(Reply(400, "Bad Request", "{\"detail\":\"file part missing\"}"));
  // Parameters of the URL stay; its own domain_name and alias are replaced.
  const std::string url = srv.URL("/v1/upload?z=1&alias=old&keep=a+b&domain_name=old");

  ProcessResult r = h.cli({"login", "-d", "My-Site.Example.org", "--token", kTokenA, "--upload-url", url});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Verifying against " + url + " ... ok\nSaved token for My-Site.Example.org in " + h.config() + "\n");
  EXPECT_EQ(r.err, "");

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, kProbeTarget + "My-Site.Example.org&keep=a+b&z=1");
  EXPECT_EQ(q.Header("Authorization"), "Token " + kTokenA);
  EXPECT_EQ(q.Header("Content-Type"), "multipart/form-data; boundary=kelvane-cli-probe");
  EXPECT_EQ(q.Header("User-Agent"), "Kelvane-Cli (1.1.3)");
  EXPECT_TRUE(q.complete);
  EXPECT_FALSE(q.chunked);
  EXPECT_EQ(q.body, "");

  EXPECT_EQ(testsupport::ReadFile(h.config()), configJSON({{"my_site_example_org", kTokenA}}));
  EXPECT_EQ(testsupport::FileMode(h.config()), 0600);
  EXPECT_EQ(testsupport::FileMode(h.configDir()), 0700);
}

TEST(Login, AnswerDecidesWhetherTheTokenIsSaved) {
  const std::string longBody(3000, 'x');
  // A redirect is the answer itself: following it would carry the token elsewhere and let a
  // landing page's 200 pass for the service's verdict.
  auto moved = [](int code, const char* reason) {
    ScriptedAnswer a = Reply(code, reason, "moved");
    a.headers = {"Location: /landing"};
    return a;
  };
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    std::string error;  // "" = saved
  } cases[] = {
      {"301", moved(301, "Moved Permanently"), "could not confirm the token (status 301 Moved Permanently): moved"},
      {"302", moved(302, "Found"), "could not confirm the token (status 302 Found): moved"},
      {"303", moved(303, "See Other"), "could not confirm the token (status 303 See Other): moved"},
      {"307", moved(307, "Temporary Redirect"), "could not confirm the token (status 307 Temporary Redirect): moved"},
      {"308", moved(308, "Permanent Redirect"), "could not confirm the token (status 308 Permanent Redirect): moved"},
      {"400 means the token passed", Reply(400, "Bad Request", "{\"detail\":\"file part missing\"}"), ""},
      {"201", Reply(201, "Created", "{\"alias\":\"x\",\"size\":0}"), ""},
      {"401 naming the token", Reply(401, "Unauthorized", "  {\"detail\":\"Invalid TOKEN.\"}\n"),
       "server rejected the token: {\"detail\":\"Invalid TOKEN.\"}"},
      {"500 with an empty body", Reply(500, "Internal Server Error", ""),
       "could not confirm the token (status 500 Internal Server Error): "},
      {"403 with another reason", Reply(403, "Forbidden", "\tdomain closed \n"),
       "could not confirm the token (status 403 Forbidden): domain closed"},
      // Only the first 2048 bytes are read: the word after them is never seen.
      {"long body", Reply(401, "Unauthorized", longBody + " token"),
       "could not confirm the token (status 401 Unauthorized): " + longBody.substr(0, 2048)},
      // A service that echoes the secret back does not get it printed.
      {"body echoing the token", Reply(401, "Unauthorized", "bad token " + kTokenA),
       "server rejected the token: bad token " + base::MaskToken(kTokenA)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    ScriptedServer srv;
    srv.Push(c.answer);
    const std::string url = srv.URL("/v1/upload");
    ProcessResult r = h.cli({"login", "-d", "example.org", "--token", kTokenA, "--upload-url", url});
    EXPECT_EQ(srv.Requests().size(), 1u);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "Verifying against " + url + " ... ok\nSaved token for example.org in " + h.config() + "\n");
      EXPECT_EQ(testsupport::ReadFile(h.config()), configJSON({{"example_org", kTokenA}}));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "Verifying against " + url + " ... failed\n");
      EXPECT_EQ(r.err, "Error: " + c.error + "\n");
      EXPECT_FALSE(testsupport::Exists(h.configDir()));
    }
  }
}

TEST(Login, StorageServiceAcceptsOnlyTheDomainsToken) {
  testsupport::DevServer srv({"--token", "example.org=" + kTokenA});
  Home h;
  const std::string url = srv.uploadURL();
  ProcessResult r = h.cli({"login", "-d", "example.org", "--token", kTokenA, "--upload-url", url});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Verifying against " + url + " ... ok\nSaved token for example.org in " + h.config() + "\n");

  // A refused token leaves the stored one alone.
  r = h.cli({"login", "-d", "example.org", "--token", kTokenB, "--upload-url", url});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Verifying against " + url + " ... failed\n");
  EXPECT_EQ(r.err, "Error: server rejected the token: {\"detail\":\"Invalid token.\"}\n");
  EXPECT_EQ(testsupport::ReadFile(h.config()), configJSON({{"example_org", kTokenA}}));
  // The probe never stores anything.
  EXPECT_FALSE(testsupport::Exists(srv.root() + "/example.org"));
}

TEST(Login, UnreachableServiceFailsUnlessVerificationIsSkipped) {
  Home h;
  const std::string hostPort = "127.0.0.1:" + std::to_string(closedPort());
  const std::string url = "http://" + hostPort + "/v1/upload";

  ProcessResult r = h.cli({"login", "-d", "example.org", "--token", kTokenA, "--upload-url", url});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Verifying against " + url + " ... failed\n");
  EXPECT_EQ(r.err.rfind("Error: could not reach " + hostPort + ": ", 0), 0u) << r.err;
  EXPECT_FALSE(testsupport::Exists(h.configDir()));

  r = h.cli({"login", "-d", "example.org", "--token", kTokenA, "--upload-url", url, "--no-verify"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Skipping verification (--no-verify).\nSaved token for example.org in " + h.config() + "\n");
  EXPECT_EQ(testsupport::ReadFile(h.config()), configJSON({{"example_org", kTokenA}}));
}

// A mistyped endpoint is refused before the prompt and before anything is sent, with or
// without verification. Every proxy points at a closed port: a request that left for any
// other address would fail differently.
TEST(Login, InvalidUploadURLIsRefused) {
  struct Case {
    std::string url, reason;
  } cases[] = {
      {"http://127.0.0.1:abc/v1", "invalid port \":abc\" after host"},
      {"http://[::1:8080/v1/upload", "missing ']' in host"},
  };
  for (const Case& c : cases) {
    for (bool verify : {true, false}) {
      SCOPED_TRACE(c.url + (verify ? " verified" : " unverified"));
      Home h;
      testsupport::ProcessOptions opts;
      opts.env = h.env();
      for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
        opts.env[name] = "http://127.0.0.1:" + std::to_string(closedPort());
      }
      opts.env["NO_PROXY"] = std::nullopt;
      opts.env["no_proxy"] = std::nullopt;
      opts.input = kTokenA + "\n";
      std::vector<std::string> args{"login", "-d", "example.org", "--upload-url", c.url};
      if (!verify) args.push_back("--no-verify");
      ProcessResult r = testsupport::RunCli(args, opts);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Error: invalid upload URL \"" + c.url + "\": parse \"" + c.url + "\": " + c.reason + "\n");
      EXPECT_FALSE(testsupport::Exists(h.configDir()));
    }
  }
}

// A login waiting for a slow service while a logout and another login finish: both stay
// done, because the file is read again, under its lock, just before it is saved.
TEST(Login, ChangesSavedDuringASlowCheckAreKept) {
  Home h;
  testsupport::WriteFile(h.config(), configJSON({{"keep_org", kTokenB}, {"old_org", kTokenB}}));
  ::chmod(h.config().c_str(), 0600);
  ScriptedServer srv;
  ScriptedAnswer slow = Reply(400, "Bad Request");
  slow.delay = std::chrono::milliseconds(1500);
  srv.Push(slow);

  ProcessResult slowRun;
  std::thread login([&] {
    slowRun = h.cli({"login", "-d", "slow.org", "--token", kTokenA, "--upload-url", srv.URL("/v1/upload")});
  });
  for (int i = 0; i < 1000 && srv.Connections() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(srv.Connections(), 1);

  ProcessResult out = h.cli({"logout", "-d", "old.org"});
  EXPECT_EQ(out.status, 0) << out.err;
  ProcessResult other = h.cli({"login", "-d", "c.org", "--no-verify"}, kTokenB + "\n");
  EXPECT_EQ(other.status, 0) << other.err;
  login.join();

  EXPECT_EQ(slowRun.status, 0) << slowRun.err;
  EXPECT_EQ(testsupport::ReadFile(h.config()),
            configJSON({{"c_org", kTokenB}, {"keep_org", kTokenB}, {"slow_org", kTokenA}}));
  ProcessResult who = h.cli({"whoami"});
  EXPECT_EQ(who.out.find("old_org"), std::string::npos) << who.out;
}

TEST(Login, PipedTokenIsOneTrimmedLine) {
  struct Case {
    const char* name;
    std::string input;
    std::string saved;  // "" = fails with `error`
    std::string error;
  } cases[] = {
      {"blanks around", " " + kTokenA + " \n", kTokenA, ""},
      {"CR LF", "\t" + kTokenA + "\r\n", kTokenA, ""},
      {"no line end", kTokenA, kTokenA, ""},
      {"first line only", kTokenA + "\n" + kTokenB + "\n", kTokenA, ""},
      {"blank line", "   \n", "", "access token cannot be empty"},
      {"empty input", "", "", "failed to read token: EOF"},
      {"blanks without line end", "   ", "", "failed to read token: EOF"},
      {"4096 bytes", std::string(4096, 't') + "\n", std::string(4096, 't'), ""},
      {"4097 bytes", std::string(4097, 't') + "\n", "", "access token is longer than 4096 bytes"},
      {"blanks around 4097 bytes", "  " + std::string(4097, 't') + "  \n", "", "access token is longer than 4096 bytes"},
      // A file piped in by mistake is not read to its end, let alone saved.
      {"8 MiB without line end", std::string(8 << 20, 'm'), "", "access token is longer than 4096 bytes"},
  };
  std::signal(SIGPIPE, SIG_IGN);  // the tool stops reading long before the input ends
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    ProcessResult r = h.cli({"login", "-d", "example.org", "--no-verify"}, c.input);
    const std::string prompt = "Access token for example.org: ";
    if (!c.saved.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, prompt + "Skipping verification (--no-verify).\nSaved token for example.org in " + h.config() + "\n");
      EXPECT_EQ(testsupport::ReadFile(h.config()), configJSON({{"example_org", c.saved}}));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, prompt);
      EXPECT_EQ(r.err, "Error: " + c.error + "\n");
      EXPECT_FALSE(testsupport::Exists(h.configDir()));
    }
  }
}

// The token checked is the token saved, byte for byte, and later sent: text that JSON cannot
// hold as it is, or that a terminal would act on, is refused before the service is asked.
TEST(Login, TokenIsSavedAsCheckedOrRefusedBeforeTheCheck) {
  const std::string notUTF8 = "Error: access token is not valid UTF-8 text\n";
  const std::string control = "Error: access token holds a control character\n";
  struct Case {
    const char* name;
    std::string token;
    bool piped;         // read from a pipe rather than given with --token
    std::string error;  // "" = saved as it is
  } cases[] = {
      {"invalid bytes from a pipe", "ab\xff\xfe" "cd", true, notUTF8},
      {"invalid bytes given", "ab\xff\xfe" "cd", false, notUTF8},
      {"a cut-off character", "abc\xe2\x82", true, notUTF8},
      {"an escape sequence", "ab\x1b[2Jcd", true, control},
      {"a tab inside", "ab\tcd", false, control},
      {"DEL", "ab\x7f" "cd", false, control},
      {"a C1 control", "ab\xc2\x9b" "cd", false, control},
      {"non-ASCII text", "t\xc3\xb6k\xe2\x82\xac" "n-9f3b2c", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    ScriptedServer srv;
    srv.Push(Reply(400, "Bad Request", "{}"));
    std::vector<std::string> args = {"login", "-d", "example.org", "--upload-url", srv.URL("/v1/upload")};
    if (!c.piped) args.insert(args.end(), {"--token", c.token});
    ProcessResult r = h.cli(args, c.piped ? c.token + "\n" : "");
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      auto reqs = srv.Requests();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].Header("Authorization"), "Token " + c.token);
      EXPECT_EQ(testsupport::ReadFile(h.config()), configJSON({{"example_org", c.token}}));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.error);
      EXPECT_EQ(srv.Requests().size(), 0u) << "the service was asked";
      EXPECT_FALSE(testsupport::Exists(h.configDir()));
    }
  }
}

TEST(Login, RefusedBeforeAnyPrompt) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"login"}, "no domain given: pass -d/--domain"},
      {{"login", "-d", "   "}, "no domain given: pass -d/--domain"},
      {{"login", "-d", "example.org", "-y"}, "no token given: pass --token or run without --non-interactive"},
      {{"login", "-d", "example.org", "--non-interactive", "--token", ""},
       "no token given: pass --token or run without --non-interactive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size());
    Home h;
    ProcessResult r = h.cli(c.args, kTokenA + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    EXPECT_FALSE(testsupport::Exists(h.configDir()));
  }
}

TEST(Login, GivenTokenLongerThan4096BytesIsRefused) {
  Home h;
  ProcessResult r = h.cli({"login", "-d", "example.org", "--token", std::string(4097, 'g'), "--no-verify"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: access token is longer than 4096 bytes\n");
  EXPECT_FALSE(testsupport::Exists(h.configDir()));
}

TEST(Login, GivenTokenIsUsedAsItIsWithoutPrompt) {
  Home h;
  const std::string spaced = " " + kTokenA + " ";
  ProcessResult r = h.cli({"login", "-y", "-d", "example.org", "--token", spaced, "--no-verify"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Skipping verification (--no-verify).\nSaved token for example.org in " + h.config() + "\n");
  EXPECT_EQ(testsupport::ReadFile(h.config()), configJSON({{"example_org", spaced}}));
}

TEST(Login, SameDomainWrittenTwoWaysSharesOneToken) {
  Home h;
  ProcessResult r = h.cli({"login", "-d", "Example.org", "--token", kTokenA, "--no-verify"});
  ASSERT_EQ(r.status, 0) << r.err;

  r = h.cli({"login", "-d", "example-org", "--no-verify"}, kTokenB + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "A token is already stored for example-org. Entering a new one replaces it.\n"
            "Access token for example-org: Skipping verification (--no-verify).\n"
            "Saved token for example-org in " + h.config() + "\n");
  EXPECT_EQ(testsupport::ReadFile(h.config()), configJSON({{"example_org", kTokenB}}));
}

TEST(Login, UnwritableConfigDirectoryKeepsNothing) {
  Home h;
  // Nothing can create a folder under /proc, not even root, while reading there finds no file.
  const std::string config = "/proc/kelvane-cli-test/config.json";
  ProcessResult r = h.cli({"--config", config, "login", "-d", "example.org", "--token", kTokenA, "--no-verify"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Skipping verification (--no-verify).\n");
  EXPECT_EQ(r.err.rfind("Error: token verified but could not be saved: failed to create config directory "
                        "/proc/kelvane-cli-test: ", 0),
            0u)
      << r.err;
}

TEST(Logout, RemovesTheEntryOfTheDomainKey) {
  Home h;
  ASSERT_EQ(h.cli({"login", "-d", "example-org", "--token", kTokenA, "--no-verify"}).status, 0);
  ASSERT_EQ(h.cli({"login", "-d", "other.org", "--token", kTokenB, "--no-verify"}).status, 0);

  ProcessResult r = h.cli({"logout", "-d", "Example.org"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Removed token for Example.org\n");
  const std::string after = configJSON({{"other_org", kTokenB}});
  EXPECT_EQ(testsupport::ReadFile(h.config()), after);

  // Nothing to remove: success, and the file is not written again.
  struct stat before {};
  ASSERT_EQ(::stat(h.config().c_str(), &before), 0);
  r = h.cli({"logout", "-d", "example.org"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No token stored for example.org\n");
  struct stat now {};
  ASSERT_EQ(::stat(h.config().c_str(), &now), 0);
  EXPECT_EQ(now.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(now.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(testsupport::ReadFile(h.config()), after);

  r = h.cli({"logout"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: no domain given: pass -d/--domain\n");
}

TEST(Logout, EntryWithEmptyTokenCountsAsStored) {
  Home h;
  testsupport::WriteFile(h.config(), "{\"tokens\":{\"example_org\":\"\",\"x\":\"" + kTokenA + "\"}}");
  ProcessResult r = h.cli({"logout", "-d", "EXAMPLE.ORG"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Removed token for EXAMPLE.ORG\n");
  EXPECT_EQ(testsupport::ReadFile(h.config()), configJSON({{"x", kTokenA}}));
}

TEST(Whoami, WithoutConfigurationCreatesNothing) {
  Home h;
  ProcessResult r = h.cli({"whoami", "-d", "ignored.org"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No tokens stored in " + h.config() + "\nRun: kelvane-cli login --domain <domain>\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(testsupport::Exists(h.home() + "/.config"));
}

TEST(Whoami, ListsKeysInByteOrderWithMaskedTokens) {
  Home h;
  const std::string longKey(45, 'k');
  testsupport::WriteFile(h.config(), "{\"tokens\":{"
                                     "\"zeta\":\"" + kTokenA + "\","
                                     "\"caf\xc3\xa9_org\":\"123456789\","
                                     "\"_under\":\"short\","
                                     "\"9lives\":\"\","
                                     "\"" + longKey + "\":\"" + kTokenB + "\"}}");
  ProcessResult r = h.cli({"whoami"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Config: " + h.config() + "\n\n"
                   "  9lives                                   \n"
                   "  _under                                   *****\n"
                   "  caf\xc3\xa9_org                                 1234*6789\n"
                   "  " + longKey + " " + base::MaskToken(kTokenB) + "\n"
                   "  zeta                                     " + base::MaskToken(kTokenA) + "\n");
}

// Keys are whatever the file holds; one that would move the cursor or recolour the terminal
// is shown quoted, escapes visible.
TEST(Whoami, KeysWithControlCharactersAreQuoted) {
  Home h;
  testsupport::WriteFile(h.config(), "{\"tokens\":{\"a\\u001b[2Jb\":\"123456789\",\"line\\nbreak\":\"x\",\"plain\":\"y\"}}");
  ProcessResult r = h.cli({"whoami"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Padding counts the shown text: 11 and 13 characters.
  EXPECT_EQ(r.out, "Config: " + h.config() + "\n\n" +
                       "  \"a\\x1b[2Jb\"" + std::string(30, ' ') + "1234*6789\n" +
                       "  \"line\\nbreak\"" + std::string(28, ' ') + "*\n" +
                       "  plain" + std::string(36, ' ') + "*\n");
}

// ---- At a terminal ----------------------------------------------------------------------

// The binary on the slave side of a pseudo-terminal, as its session leader. The test keeps
// the slave open too, so the terminal's settings can be read after the child has ended.
class PtyChild {
 public:
  // As a job (`asJob`): the session leader acts as a job-control shell that runs the binary
  // in a process group of its own, in the foreground, and waits for it; only such a group
  // is stopped by Ctrl-Z (the kernel drops the stop for a group without a parent outside it).
  explicit PtyChild(const Home& h, const std::vector<std::string>& args, bool asJob = false) {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    int jobPipe[2];
    if (::pipe(jobPipe) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argStore{testsupport::CliPath()};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv = testsupport::ExecStrings(argStore);
    testsupport::ProcessOptions opts;
    opts.env["HOME"] = h.home();
    opts.env["XDG_CONFIG_HOME"] = std::nullopt;
    std::vector<std::string> envStore = testsupport::ChildEnvironment(opts);
    std::vector<char*> envp = testsupport::ExecStrings(envStore);

    pid_ = ::fork();
    if (pid_ == 0) {
      struct rlimit noCore = {0, 0};  // Ctrl-\ would otherwise leave a core file behind
      ::setrlimit(RLIMIT_CORE, &noCore);
      ::setsid();
      ::ioctl(slave_, TIOCSCTTY, 0);
      ::dup2(slave_, 0);
      ::dup2(slave_, 1);
      ::dup2(slave_, 2);
      ::close(master_);
      ::close(slave_);
      ::close(jobPipe[0]);
      if (asJob) {
        pid_t job = ::fork();
        if (job == 0) {
          ::setpgid(0, 0);
          ::signal(SIGTTOU, SIG_IGN);  // taking the foreground from the background
          ::tcsetpgrp(0, ::getpid());
          ::signal(SIGTTOU, SIG_DFL);
          ::execve(argv[0], argv.data(), envp.data());
          _exit(127);
        }
        ::setpgid(job, job);
        (void)!::write(jobPipe[1], &job, sizeof job);
        int st = 0;
        while (::waitpid(job, &st, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
      }
      ::execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    ::close(jobPipe[1]);
    job_ = pid_;
    if (asJob && ::read(jobPipe[0], &job_, sizeof job_) != sizeof job_) job_ = -1;
    ::close(jobPipe[0]);
  }

  ~PtyChild() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
    ::close(slave_);
  }

  /// Reads what the child wrote until `done` holds or the child ends; false on the
  /// safety deadline.
  bool WaitFor(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pump(20);
      if (!exited_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
      if (exited_) {
        pump(0);
        return done();
      }
    }
    return true;
  }

  bool EchoOn() const {
    struct termios t {};
    ::tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }

  void Type(const std::string& s) { ASSERT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void Signal(int sig) { ::kill(pid_, sig); }
  /// Signals the binary itself (the job's process when run as a job).
  void SignalJob(int sig) { ::kill(job_, sig); }
  /// True while the binary is stopped (job control).
  bool JobStopped() const {
    std::string stat = testsupport::ReadFile("/proc/" + std::to_string(job_) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'T';
  }

  /// Waits for the child's end and returns its wait status.
  int Wait() {
    WaitFor([this] { return exited_; });
    return status_;
  }

  const std::string& transcript() const { return transcript_; }

 private:
  void pump(int timeoutMs) {
    for (;;) {
      struct pollfd p = {master_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN)) return;
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return;
      transcript_.append(buf, static_cast<size_t>(n));
      timeoutMs = 0;
    }
  }

  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1, job_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string transcript_;
};

const char kTtyPrompt[] = "Access token for example.org: ";

TEST(LoginAtTerminal, TypedTokenIsNotEchoedAndEchoComesBack) {
  Home h;
  PtyChild child(h, {"login", "-d", "example.org", "--no-verify"});
  ASSERT_TRUE(child.WaitFor([&] { return child.transcript().find(kTtyPrompt) != std::string::npos; }))
      << child.transcript();
  ASSERT_TRUE(child.WaitFor([&] { return !child.EchoOn(); })) << "echo never went off";
  child.Type(kTokenA + "\r");
  int st = child.Wait();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << child.transcript();
  EXPECT_EQ(child.transcript().find(kTokenA), std::string::npos) << child.transcript();
  // The line end after the hidden read comes from us, not from an echo.
  EXPECT_EQ(child.transcript(), std::string(kTtyPrompt) + "\r\nSkipping verification (--no-verify).\r\nSaved token for example.org in " +
                                    h.config() + "\r\n");
  EXPECT_TRUE(child.EchoOn());
  EXPECT_EQ(testsupport::ReadFile(h.config()), configJSON({{"example_org", kTokenA}}));
}

TEST(LoginAtTerminal, EndOfInputFailsAndRestoresEcho) {
  Home h;
  PtyChild child(h, {"login", "-d", "example.org", "--no-verify"});
  ASSERT_TRUE(child.WaitFor([&] { return !child.EchoOn(); })) << child.transcript();
  child.Type("\x04");  // Ctrl-D on an empty line
  int st = child.Wait();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_EQ(child.transcript(), std::string(kTtyPrompt) + "\r\nError: failed to read token: EOF\r\n");
  EXPECT_TRUE(child.EchoOn());
  EXPECT_FALSE(testsupport::Exists(h.configDir()));
}

TEST(LoginAtTerminal, SignalAtThePromptRestoresEchoAndStillEndsTheProcess) {
  struct Case {
    const char* name;
    int sig;
    const char* typed;  // the key typed at the terminal, or nullptr for a kill
  } cases[] = {
      {"Ctrl-C", SIGINT, "\x03"},
      {"Ctrl-backslash", SIGQUIT, "\x1c"},
      {"SIGTERM", SIGTERM, nullptr},
      {"SIGHUP", SIGHUP, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    PtyChild child(h, {"login", "-d", "example.org", "--no-verify"});
    ASSERT_TRUE(child.WaitFor([&] { return !child.EchoOn(); })) << child.transcript();
    child.Type("half-typed-secret");
    if (c.typed) child.Type(c.typed); else child.Signal(c.sig);
    int st = child.Wait();
    ASSERT_TRUE(WIFSIGNALED(st)) << child.transcript();
    EXPECT_EQ(WTERMSIG(st), c.sig);
    EXPECT_TRUE(child.EchoOn());
    EXPECT_EQ(child.transcript().find("half-typed-secret"), std::string::npos) << child.transcript();
    EXPECT_FALSE(testsupport::Exists(h.configDir()));
  }
}

// The terminal's canonical mode would cut a line at 4095 bytes without a word; the token is
// read whole, and the erase and kill keys still edit it.
TEST(LoginAtTerminal, TypedLineIsReadWholeAndEditable) {
  const std::string tooLong = "Error: access token is longer than 4096 bytes\r\n";
  struct Case {
    const char* name;
    std::string typed;  // before the Enter key
    std::string saved;  // "" = refused with `error`
    std::string error;
  } cases[] = {
      {"4096 characters", std::string(4096, 't'), std::string(4096, 't'), ""},
      {"4097 characters", std::string(4097, 't'), "", tooLong},
      {"5000 characters", std::string(5000, 't'), "", tooLong},
      {"erase key", kTokenA + "xy\x7f\x7f", kTokenA, ""},
      {"erase takes a whole character", kTokenA + "\xc3\xa9\x7f", kTokenA, ""},
      {"kill key", "wrong one\x15" + kTokenA, kTokenA, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    PtyChild child(h, {"login", "-d", "example.org", "--no-verify"});
    ASSERT_TRUE(child.WaitFor([&] { return !child.EchoOn(); })) << child.transcript();
    child.Type(c.typed + "\r");
    int st = child.Wait();
    ASSERT_TRUE(WIFEXITED(st)) << child.transcript();
    EXPECT_TRUE(child.EchoOn());
    if (!c.saved.empty()) {
      EXPECT_EQ(WEXITSTATUS(st), 0) << child.transcript();
      EXPECT_EQ(testsupport::ReadFile(h.config()), configJSON({{"example_org", c.saved}}));
    } else {
      EXPECT_EQ(WEXITSTATUS(st), 1);
      EXPECT_EQ(child.transcript(), std::string(kTtyPrompt) + "\r\n" + c.error);
      EXPECT_FALSE(testsupport::Exists(h.configDir()));
    }
  }
}

// Ctrl-Z at the prompt gives the shell back a terminal that echoes; fg hides the input again,
// and what was typed before and after a stop is one token.
TEST(LoginAtTerminal, StopAndContinueHideTheInputAgain) {
  Home h;
  PtyChild child(h, {"login", "-d", "example.org", "--no-verify"}, /*asJob=*/true);
  ASSERT_TRUE(child.WaitFor([&] { return !child.EchoOn(); })) << child.transcript();
  auto stopAndContinue = [&](const std::function<void()>& stop) {
    stop();
    ASSERT_TRUE(child.WaitFor([&] { return child.JobStopped(); })) << "it did not stop";
    EXPECT_TRUE(child.EchoOn()) << "stopped with echo off";
    child.SignalJob(SIGCONT);  // fg: it is still the terminal's foreground group
    ASSERT_TRUE(child.WaitFor([&] { return !child.JobStopped() && !child.EchoOn(); })) << "echo stayed on after fg";
  };
  // The key, with nothing typed yet (the terminal throws away unread input with the stop)...
  stopAndContinue([&] { child.Type("\x1a"); });
  child.Type("kvtA_first");
  // ...and the signal, which keeps what was typed.
  stopAndContinue([&] { child.SignalJob(SIGTSTP); });
  child.Type("_second\r");
  int st = child.Wait();
  ASSERT_TRUE(WIFEXITED(st)) << child.transcript();
  EXPECT_EQ(WEXITSTATUS(st), 0) << child.transcript();
  EXPECT_TRUE(child.EchoOn());
  EXPECT_EQ(testsupport::ReadFile(h.config()), configJSON({{"example_org", "kvtA_first_second"}}));
  EXPECT_EQ(child.transcript().find("first"), std::string::npos) << child.transcript();
  EXPECT_EQ(child.transcript().find("second"), std::string::npos) << child.transcript();
}

}  // namespace
