/*
 * Tests the development storage server over HTTP, with the curl binary as client. Test bodies
 * start a DevServer with the flags they need, send requests through upload() or curl(), and
 * compare the parsed Reply and often the files below s.root() with what is expected. No server or
 * temporary folder is shared between tests, so they can run in any order. Within a test the order
 * of requests matters, because stored files and the position in a script carry over from one
 * request to the next.
 */
#include "support/devserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"

namespace {

using testsupport::DevServer;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

struct Reply {
  // Stays 0 when curl's output holds no status line, so a comparison with a real status then
  // fails.
  int code = 0;
  std::string body;
};

// One request through the curl binary (no shell); the status code comes after the body.
Reply curl(std::vector<std::string> args) {
  // The newline in -w sets the status apart from the body. Proxy settings of the environment are
  // bypassed, so requests go straight to the loopback server.
  args.insert(args.begin(), {"-sS", "--noproxy", "*", "-w", "\n%{http_code}"});
  auto r = testsupport::RunProcess("/usr/bin/curl", args);
  // Without -f, curl exits with 0 for 4xx and 5xx answers too, so a nonzero status here means the
  // transfer itself failed.
  EXPECT_EQ(r.status, 0) << r.err;
  Reply reply;
  // The last newline is the one added by -w; the body may hold others. Output "abc\n\n200" gives
  // body "abc\n" and code 200.
  auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return reply;
  reply.body = r.out.substr(0, nl);
  reply.code = std::atoi(r.out.c_str() + nl + 1);
  return reply;
}

// A multipart upload of `file` as the part named "file".
Reply upload(const DevServer& s, const std::string& query, const std::string& file,
             std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-F", "file=@" + file, s.uploadURL() + "?" + query};
  args.insert(args.begin(), extra.begin(), extra.end());
  return curl(args);
}

TEST(DevServerTest, StoresUnderDomainAndAliasAndRefusesToReplaceUnlessAsked) {
  DevServer s;
  TempDir files;
  WriteFile(files / "one", "first version");
  WriteFile(files / "two", "second");

  Reply r = upload(s, "domain_name=team&alias=photos%2F2024%2Fimg+01.jpg", files / "one");
  EXPECT_EQ(r.code, 201);
  // In the query %2F becomes a slash and + a blank. The size counts the file's bytes: "first
  // version" has 13.
  EXPECT_EQ(r.body, R"({"alias":"photos/2024/img 01.jpg","size":13})");
  EXPECT_EQ(ReadFile(s.root() + "/team/photos/2024/img 01.jpg"), "first version");

  r = upload(s, "domain_name=team&alias=photos%2F2024%2Fimg+01.jpg", files / "two");
  EXPECT_EQ(r.code, 409);
  EXPECT_EQ(r.body, R"({"detail":"file already exists"})");
  EXPECT_EQ(ReadFile(s.root() + "/team/photos/2024/img 01.jpg"), "first version");

  r = upload(s, "domain_name=team&alias=photos%2F2024%2Fimg+01.jpg&overwrite=true", files / "two");
  EXPECT_EQ(r.code, 201);
  // The new content is shorter than the old, so a file overwritten in place without being
  // truncated would show here.
  EXPECT_EQ(ReadFile(s.root() + "/team/photos/2024/img 01.jpg"), "second");
}

// Like the service, it refuses for good (400) the names outside the service's rules, after
// the token check and before storing anything.
TEST(DevServerTest, RefusesNamesTheServiceRefuses) {
  // The naming rules are switched on for this test only; others store names these rules refuse,
  // such as "f" without an extension.
  DevServer s({"--token", "team=good-token"}, /*serviceNames=*/true);
  TempDir files;
  WriteFile(files / "f", "x");
  const std::vector<std::string> auth = {"-H", "Authorization: Token good-token"};
  struct Case {
    std::string alias;  // URL-encoded
    int want;
    std::string stored;  // path below the domain's folder, when accepted
  } cases[] = {
      {"report.txt", 201, "report.txt"},
      {"2024%2Fsummer%2Fbeach-01.jpg", 201, "2024/summer/beach-01.jpg"},
      {"my+report.txt", 400, ""},         // a blank
      {"notes", 400, ""},                 // no extension
      {"archive.tar.gz", 400, ""},        // two dots
      {".bashrc", 400, ""},               // hidden
      {"my+docs%2Fa.txt", 400, ""},       // a folder with a blank
      {"_drafts%2Fa.txt", 400, ""},       // a folder starting with "_"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    Reply r = upload(s, "domain_name=team&alias=" + c.alias, files / "f", auth);
    EXPECT_EQ(r.code, c.want) << r.body;
    if (c.want == 400) {
      // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
      // wording of the reason free.
      EXPECT_EQ(r.body.rfind(R"({"detail":"invalid name: )", 0), 0u) << r.body;
    } else {
      EXPECT_EQ(ReadFile(s.root() + "/team/" + c.stored), "x");
    }
  }
  EXPECT_FALSE(Exists(s.root() + "/team/notes"));
  // The token comes first: a bad name with a bad token is a refused token.
  Reply r = upload(s, "domain_name=team&alias=my+report.txt", files / "f", {"-H", "Authorization: Token wrong"});
  // The same alias got 400 with the good token above.
  EXPECT_EQ(r.code, 401);

  auto help = testsupport::RunProcess(testsupport::DevserverPath(), {"--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help.out.rfind("usage: kelvane-devserver --listen", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("--accept-any-name"), std::string::npos) << help.out;
}

TEST(DevServerTest, ChunkedBodyWithBoundaryLikeBytesIsStoredExactly) {
  DevServer s;
  TempDir files;
  std::string content = "line\r\n--\r\n--boundary--\r\n";
  // 7 and 256 share no factor, so every 256 steps run through all byte values, NUL and those above
  // 127 included.
  for (int i = 0; i < 20000; ++i) content += static_cast<char>(i * 7 % 256);
  WriteFile(files / "blob", content);
  Reply r = upload(s, "domain_name=d&alias=blob.bin", files / "blob", {"-H", "Transfer-Encoding: chunked"});
  EXPECT_EQ(r.code, 201);
  // 24 bytes of text plus 20000 generated ones: the size must be 20024.
  EXPECT_EQ(r.body, R"({"alias":"blob.bin","size":)" + std::to_string(content.size()) + "}");
  EXPECT_EQ(ReadFile(s.root() + "/d/blob.bin"), content);
}

TEST(DevServerTest, TokenIsCheckedBeforeTheBody) {
  // Only the first = separates domain from token, so the second entry gives domain "other" the
  // token "x=y".
  DevServer s({"--token", "team=good-token", "--token", "other=x=y"});
  // The body stays empty although a multipart type is announced. A good token therefore ends in
  // 400 for the missing file part, and a bad one in 401 before that is noticed.
  const std::string probeType = "Content-Type: multipart/form-data; boundary=kelvane-cli-probe";
  struct Case {
    const char* name;
    std::string domain, auth;
    int code;
    const char* body;
  } cases[] = {
      {"right token, empty body", "team", "Token good-token", 400, R"({"detail":"file part missing"})"},
      {"token holding =", "other", "Token x=y", 400, R"({"detail":"file part missing"})"},
      {"wrong token", "team", "Token bad", 401, R"({"detail":"Invalid token."})"},
      {"token of another domain", "other", "Token good-token", 401, R"({"detail":"Invalid token."})"},
      {"domain without a token", "nobody", "Token good-token", 401, R"({"detail":"Invalid token."})"},
      {"no header", "team", "", 401, R"({"detail":"Invalid token."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-X", "POST", "-H", probeType, "--data-binary", "",
                                     s.uploadURL() + "?alias=kelvane+cli+login+probe&domain_name=" + c.domain};
    // With an empty auth the header is left out altogether, not sent with an empty value.
    if (!c.auth.empty()) args.insert(args.begin(), {"-H", "Authorization: " + c.auth});
    Reply r = curl(args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(DevServerTest, RejectsAliasesAndDomainsThatLeaveTheRoot) {
  DevServer s;
  TempDir files;
  WriteFile(files / "f", "x");
  for (const char* q : {"domain_name=d&alias=..%2Fescaped", "domain_name=d&alias=%2Ftmp%2Fescaped",
                        "domain_name=..&alias=escaped", "domain_name=a%2Fb&alias=escaped",
                        "domain_name=d&alias=a%2F%2Fb", "domain_name=d&alias=a%2F.%2Fb", "domain_name=&alias=x"}) {
    SCOPED_TRACE(q);
    Reply r = upload(s, q, files / "f");
    EXPECT_EQ(r.code, 400);
    EXPECT_NE(r.body.find("detail"), std::string::npos) << r.body;
  }
  // Domain ".." with alias "escaped" would land beside the root, and domain "d" with alias
  // "../escaped" directly in it, hence the two checks.
  EXPECT_FALSE(Exists(s.root() + "/../escaped"));
  EXPECT_FALSE(Exists(s.root() + "/escaped"));
}

TEST(DevServerTest, ScriptedAnswersComeFirstThenNormalHandling) {
  // The 200 in the script lets its request through to normal handling, which answers 201. Once the
  // three entries are used up, uploads are handled normally too.
  DevServer s({"--script", "503,200,429", "--status-for", "broken=502"});
  TempDir files;
  WriteFile(files / "f", "abc");
  struct Step {
    const char* alias;
    int code;
    const char* body;
  } steps[] = {
      {"broken.txt", 502, "scripted status 502"},  // matched by text: takes no place in the script
      {"a.txt", 503, "scripted status 503"},
      {"a.txt", 201, R"({"alias":"a.txt","size":3})"},
      {"b.txt", 429, "scripted status 429"},
      {"b.txt", 201, R"({"alias":"b.txt","size":3})"},
      {"x%2Fbroken", 502, "scripted status 502"},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.alias);
    Reply r = upload(s, std::string("domain_name=d&alias=") + st.alias, files / "f");
    EXPECT_EQ(r.code, st.code);
    EXPECT_EQ(r.body, st.body);
  }
  // A scripted refusal stores nothing. The second a.txt shows the same: it gets 201, not 409.
  EXPECT_FALSE(Exists(s.root() + "/d/broken.txt"));
}

TEST(DevServerTest, RetryAfterGoesWithScriptedAnswersOnly) {
  for (std::string value : {"3", "Tue, 15 Dec 2026 12:00:05 GMT", "soon"}) {
    SCOPED_TRACE(value);
    DevServer s({"--script", "503", "--status-for", "slow=429", "--retry-after", value});
    TempDir files;
    WriteFile(files / "f", "abc");
    struct Step {
      const char* alias;
      int code;
      bool retryAfter;
    } steps[] = {{"a.txt", 503, true}, {"a.txt", 201, false}, {"slow.txt", 429, true}};
    for (const auto& st : steps) {
      SCOPED_TRACE(st.alias);
      // -D writes the response headers to a file, as Reply carries only status and body.
      Reply r = upload(s, std::string("domain_name=d&alias=") + st.alias, files / "f", {"-D", files / "head"});
      EXPECT_EQ(r.code, st.code);
      std::string head = ReadFile(files / "head");
      // Comparing the two booleans also proves the header absent from the normal 201. The line end
      // keeps "3" from matching a longer value.
      EXPECT_EQ(head.find("Retry-After: " + value + "\r\n") != std::string::npos, st.retryAfter) << head;
    }
  }
}

// Tests stop servers that still hold answers back; stopping must cut the delay short and
// answer, not leave the test waiting for the delay or the client with no answer at all.
TEST(DevServerTest, StoppingAnswersUploadsStillHeldBack) {
  // Held in an optional so that the server can be destroyed in mid-test while the client still
  // waits.
  std::optional<DevServer> s;
  s.emplace(std::vector<std::string>{"--delay-ms", "600000"});
  // Copied now, because s is empty after the reset.
  const std::string stored = s->root() + "/team/f";
  TempDir files;
  WriteFile(files / "f", "held");
  Reply r;
  std::thread client([&] { r = upload(*s, "domain_name=team&alias=f", files / "f"); });
  // The file appears before the delayed answer, which shows that the request has arrived and is
  // being held back. Polling gives up after about 10 seconds, far below the 10-minute delay.
  for (int i = 0; i < 2000 && !Exists(stored); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Not an ASSERT: returning early would destroy a thread not yet joined, which terminates the
  // program.
  EXPECT_TRUE(Exists(stored));
  s.reset();  // stops the server
  // r is written by the client thread and may be read only after the join.
  client.join();
  EXPECT_EQ(r.code, 201);
}

TEST(DevServerTest, DiscardReadsButNeverStores) {
  DevServer s({"--discard"});
  TempDir files;
  WriteFile(files / "f", "12345");
  // A server that stored the first upload would answer the second with 409.
  for (int i = 0; i < 2; ++i) {
    Reply r = upload(s, "domain_name=d&alias=same.txt", files / "f");
    EXPECT_EQ(r.code, 201);
    EXPECT_EQ(r.body, R"({"alias":"same.txt","size":5})");
  }
  EXPECT_FALSE(Exists(s.root() + "/d"));
}

TEST(DevServerTest, ServesPublishedBuilds) {
  TempDir top;
  const std::string builds = top / "builds";
  WriteFile(builds + "/checksums.txt", "abc  linux/amd64/kelvane-cli\n");
  WriteFile(builds + "/1.2.0/linux/amd64/kelvane-cli", std::string(300000, 'b'));
  // Lies beside the builds folder, where the last path below would lead if ".." were followed.
  WriteFile(top / "secret", "outside");
  DevServer s({"--builds", builds});

  Reply r = curl({s.url() + "/tools/checksums.txt"});
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "abc  linux/amd64/kelvane-cli\n");
  r = curl({s.url() + "/tools/1.2.0/linux/amd64/kelvane-cli"});
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, std::string(300000, 'b'));
  // The last one climbs out of the builds folder through a folder that exists.
  for (const char* missing : {"/tools/linux/amd64/kelvane-cli", "/tools/1.2.0", "/tools/1.2.0/../../secret"}) {
    SCOPED_TRACE(missing);
    // Without --path-as-is curl would resolve the ".." itself and the server would never see it.
    r = curl({"--path-as-is", s.url() + missing});
    EXPECT_EQ(r.code, 404);
  }
}

}  // namespace
