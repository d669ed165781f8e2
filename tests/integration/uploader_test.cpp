// The uploader over the real HTTP transport against a scripted loopback server, with a real
// cache in a temporary folder.
#include "uploader/uploader.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <ctime>
#include <mutex>
#include <regex>
#include <thread>
#include <utility>

#include "base/log.h"
#include "db/database.h"
#include "http/client.h"
#include "support/http_env.h"
#include "support/scripted_server.h"
#include "support/scoped.h"
#include "support/tempdir.h"
#include "support/rawdb.h"
#include "support/upload_cache.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::Reply;
using testsupport::ScriptedAnswer;

// The expected query strings below spell this value out as team-archive, so the two have to agree.
constexpr const char* kDomain = testsupport::kUploadDomain;

// Each test gets a fresh server beside the cache of the base class, so request counts start at
// zero and no scripted answer carries over to the next test.
class UploaderTest : public testsupport::UploadCacheTest {
 protected:
  // Retries pause for one and then two units, so at 1 ms three attempts cost about 3 ms of
  // waiting. The path may bring a query of its own, and an empty token means no Authorization
  // header.
  std::unique_ptr<uploader::Uploader> make(const std::string& token = "tok", const std::string& path = "/v1/upload") {
    auto up = uploader::NewUploaderWithURL(srv.URL(path), kDomain, token, recorder.get(), 10s);
    up->setPauseUnit(1ms);
    return up;
  }

  // Pushed answers are used up in order, one per request; after that the default answers.
  // Requests() keeps growing through a test, so later checks compare with a count taken before.
  testsupport::ScriptedServer srv;
};

TEST_F(UploaderTest, TheRequestOnTheWire) {
  // The length is given because the text holds a NUL, at which a plain C string would end after 23
  // of the 31 bytes. The line breaks and the dashes check that content resembling a boundary
  // passes through unchanged.
  const std::string content("line\r\n--boundary-like\r\n\0binary\xff", 31);
  const std::string rel = "2024/report final.pdf";
  std::string abs = addFile(rel, content);
  struct stat st {};
  ASSERT_EQ(::stat(abs.c_str(), &st), 0);

  auto up = make("s3cret");
  up->SetOverwrite(true);
  auto r = up->UploadFile(cancel, abs, rel, static_cast<int64_t>(content.size()));
  ASSERT_TRUE(r) << r.error().text();

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  // The parameters are sorted by name, the slash in the alias becomes %2F and the space a plus
  // sign.
  EXPECT_EQ(q.target, "/v1/upload?alias=2024%2Freport+final.pdf&domain_name=team-archive&overwrite=true");
  EXPECT_EQ(q.Header("Authorization"), "Token s3cret");
  EXPECT_EQ(q.Header("User-Agent"), "Kelvane-Cli (1.1.3)");
  // A small file goes whole with the head, its length declared.
  EXPECT_FALSE(q.chunked);
  EXPECT_EQ(q.Header("Content-Length"), std::to_string(q.body.size()));
  EXPECT_FALSE(q.Header("Expect"));
  std::string ct = q.Header("Content-Type").value_or("");
  ASSERT_TRUE(std::regex_match(ct, std::regex("multipart/form-data; boundary=[0-9a-f]{60}"))) << ct;
  const std::string b = ct.substr(ct.find('=') + 1);
  // The part carries only the last component of the path as its file name; the folders travel in
  // the alias. The whole body is compared, so a stray byte between the framing and the content
  // would show.
  EXPECT_EQ(q.body, "--" + b + "\r\n" +
                        "Content-Disposition: form-data; name=\"file\"; filename=\"report final.pdf\"\r\n"
                        "Content-Type: application/octet-stream\r\n"
                        "\r\n" +
                        content + "\r\n--" + b + "--\r\n");

  auto rec = row(abs);
  EXPECT_EQ(rec.Status, db::kUploaded);
  // The count goes up by one when an attempt is marked UPLOADING and by one more when its failure
  // is recorded. A clean upload thus gives 1, one failed attempt 2, and three failed attempts 6.
  EXPECT_EQ(rec.AttemptCount, 1);
  EXPECT_EQ(rec.LastError, "");
  EXPECT_EQ(rec.Size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(rec.LastModified, st.st_mtim.tv_sec);
  EXPECT_TRUE(rec.UploadedAt);

  // An endpoint with a query of its own keeps it, sorted in; every attempt has a new boundary.
  std::string abs2 = addFile("b.txt", "b");
  // The alias already in the endpoint's query gives way to that of the file, while tenant is kept.
  // With overwrite off, the parameter is left out altogether.
  auto up2 = make("tok", "/v1/upload?tenant=7&alias=x");
  ASSERT_TRUE(up2->UploadFile(cancel, abs2, "b.txt", 1));
  reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/v1/upload?alias=b.txt&domain_name=team-archive&tenant=7");
  EXPECT_NE(reqs[1].Header("Content-Type"), ct);
}

// Quotes and backslashes are escaped with a backslash, while CR and LF are percent-encoded:
// written raw, they would end the header line and let a file name add header lines of its own.
TEST_F(UploaderTest, PartFileNameEscapingAndNoAuthorizationWithoutToken) {
  struct Case {
    std::string name, written, content;
  };
  const Case cases[] = {
      {"a\"b.txt", "a\\\"b.txt", "quote"},
      {"back\\slash.txt", "back\\\\slash.txt", "backslash"},
      {"line\nfeed\r.txt", "line%0Afeed%0D.txt", "breaks"},
      {"empty.txt", "empty.txt", ""},
  };
  auto up = make("");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.written);
    std::string rel = "dir/" + c.name;
    std::string abs = addFile(rel, c.content);
    auto r = up->UploadFile(cancel, abs, rel, static_cast<int64_t>(c.content.size()));
    ASSERT_TRUE(r) << r.error().text();
    auto reqs = srv.Requests();
    // The list of requests is cumulative, so after case i it holds i + 1 entries and the newest is
    // at index i.
    ASSERT_EQ(reqs.size(), i + 1);
    EXPECT_FALSE(reqs[i].Header("Authorization"));
    std::string why;
    auto part = testsupport::ParseSinglePart(reqs[i], &why);
    ASSERT_TRUE(part) << why;
    ASSERT_EQ(part->headerLines.size(), 2u);
    EXPECT_EQ(part->headerLines[0], "Content-Disposition: form-data; name=\"file\"; filename=\"" + c.written + "\"");
    EXPECT_EQ(part->headerLines[1], "Content-Type: application/octet-stream");
    // For empty.txt this compares two empty strings: a file of no bytes is still sent as a
    // complete part with both headers.
    EXPECT_EQ(part->content, c.content);
    EXPECT_EQ(row(abs).Status, db::kUploaded);
  }
}

// Success ends with one request, a refusal that a repeat would not change also with one, and a
// passing failure is tried three times. Both the returned error and the text kept in the row are
// checked, as they differ.
TEST_F(UploaderTest, AnswerClassesDecideRowAndAttempts) {
  struct Case {
    ScriptedAnswer answer;
    size_t requests;
    const char* status;
    // Marks and recorded failures together: 1 for a success, 2 for one failed attempt, 6 for
    // three.
    int64_t attemptCount;
    std::string error;  // "" = success
    std::string lastError;
  };
  ScriptedAnswer cutShort = Reply(200, "OK", std::string(100, 'k'));
  cutShort.closeAfter = 5;  // the service accepted; reading its answer failing does not matter
  ScriptedAnswer found = Reply(302, "Found", "elsewhere");  // a redirect without a Location
  std::vector<Case> cases = {
      {Reply(201, "Created", "{}"), 1, db::kUploaded, 1, "", ""},
      {Reply(204, "No Content"), 1, db::kUploaded, 1, "", ""},
      {cutShort, 1, db::kUploaded, 1, "", ""},
  };
  for (auto [code, reason] : std::vector<std::pair<int, std::string>>{
           {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"}, {413, "Request Entity Too Large"}}) {
    std::string msg = "status " + std::to_string(code) + " " + reason + ": nope";
    // The error repeats the status, as in "upload rejected with status 400: status 400 Bad
    // Request: nope", while the row keeps just the part from the second "status" on.
    cases.push_back({Reply(code, reason, "nope"), 1, db::kFailed, 2,
                     "upload rejected with status " + std::to_string(code) + ": " + msg, msg});
  }
  for (auto [code, reason] : std::vector<std::pair<int, std::string>>{{408, "Request Timeout"},
                                                                     {429, "Too Many Requests"},
                                                                     {500, "Internal Server Error"},
                                                                     {502, "Bad Gateway"},
                                                                     {503, "Service Unavailable"}}) {
    std::string msg = "status " + std::to_string(code) + " " + reason + ": busy";
    // The row holds the answer alone; the number of attempts and the file name are added only in
    // the error given to the caller.
    cases.push_back({Reply(code, reason, "busy"), 3, db::kFailed, 6,
                     "gave up after 3 attempts: upload of f.txt failed with " + msg, msg});
  }
  const std::string notFollowed = "HTTP 302 Found for f.txt: the service redirected the upload to (no location); not followed";
  cases.push_back({found, 1, db::kFailed, 2, notFollowed, notFollowed});

  auto up = make();
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::to_string(c.answer.code));
    std::string abs = addFile("case" + std::to_string(i) + "/f.txt", "data");
    // Set as the default and not pushed, so that all three attempts of a retried case meet the
    // same answer.
    srv.SetDefault(c.answer);
    size_t before = srv.Requests().size();
    auto r = up->UploadFile(cancel, abs, "f.txt", 4);
    EXPECT_EQ(srv.Requests().size() - before, c.requests);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      // A count of 2 stands for exactly one failed attempt, which in this table is the same as a
      // permanent failure; a new case has to keep that link.
      EXPECT_EQ(uploader::isPermanent(r.error()), c.attemptCount == 2);
    }
    auto rec = row(abs);
    EXPECT_EQ(rec.Status, c.status);
    EXPECT_EQ(rec.AttemptCount, c.attemptCount);
    EXPECT_EQ(rec.LastError, c.lastError);
  }
}

// The hint is advice to the user, so it is added to the returned error and kept out of LastError.
// With overwrite already on it would be pointless, and it is left out.
TEST_F(UploaderTest, ConflictHintOnlyInTheErrorAndOnlyWithoutOverwrite) {
  const std::string body = R"({"detail":"file already exists"})";
  const std::string msg = "status 409 Conflict: " + body;
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite);
    std::string abs = addFile(overwrite ? "o/a.txt" : "n/a.txt", "x");
    srv.Push(Reply(409, "Conflict", body));
    auto up = make();
    up->SetOverwrite(overwrite);
    auto r = up->UploadFile(cancel, abs, "a.txt", 1);
    ASSERT_FALSE(r);
    std::string want = "upload rejected with status 409: " + msg;
    if (!overwrite) want += " (the file already exists on the server; re-run with --overwrite to replace it)";
    EXPECT_EQ(r.error().text(), want);
    // The status can be had from the typed error, so a caller need not parse the text.
    const auto* perm = r.error().As<uploader::PermanentError>();
    ASSERT_NE(perm, nullptr);
    EXPECT_EQ(perm->StatusCode, 409);
    EXPECT_EQ(row(abs).LastError, msg);
    // The parameter appears in the query only when overwrite is on, so its presence has to equal
    // the flag.
    EXPECT_EQ(srv.Requests().back().Query().find("overwrite=true") != std::string::npos, overwrite);
  }
}

TEST_F(UploaderTest, FailureBodyIsCutAt4096Bytes) {
  std::string abs = addFile("a.txt", "x");
  // The body is 10000 bytes with the change of letter exactly at the limit: one byte too many
  // would show as a b, one too few as a missing a.
  srv.Push(Reply(400, "Bad Request", std::string(4096, 'a') + std::string(5904, 'b')));
  auto up = make();
  auto r = up->UploadFile(cancel, abs, "a.txt", 1);
  ASSERT_FALSE(r);
  const std::string msg = "status 400 Bad Request: " + std::string(4096, 'a');
  EXPECT_EQ(r.error().text(), "upload rejected with status 400: " + msg);
  EXPECT_EQ(row(abs).LastError, msg);
  // The same uploader goes on working after the cut-off answer.
  std::string abs2 = addFile("b.txt", "y");
  auto ok = up->UploadFile(cancel, abs2, "b.txt", 1);
  EXPECT_TRUE(ok) << ok.error().text();
}

TEST_F(UploaderTest, RetryPausesOfOneAndTwoSeconds) {
  auto up = make();
  // Replaces the 1 ms set by make, so that the pauses here have their real length.
  up->setPauseUnit(1000ms);

  std::string abs = addFile("a.txt", "x");
  srv.Push(Reply(503, "Service Unavailable", "busy"));
  auto start = std::chrono::steady_clock::now();
  auto r = up->UploadFile(cancel, abs, "a.txt", 1);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().text();
  // Only a lower bound is checked, since a busy machine can make the upload take longer but not
  // shorter than its pause.
  EXPECT_GE(took, 1000ms);
  EXPECT_EQ(srv.Requests().size(), 2u);
  EXPECT_EQ(row(abs).Status, db::kUploaded);
  // The first attempt adds two, its mark and its failure, and the successful second adds one.
  EXPECT_EQ(row(abs).AttemptCount, 3);

  std::string abs2 = addFile("b.txt", "y");
  srv.SetDefault(Reply(503, "Service Unavailable", "busy"));
  start = std::chrono::steady_clock::now();
  r = up->UploadFile(cancel, abs2, "b.txt", 1);
  took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  // Three attempts have two pauses between them, 1000 ms and 2000 ms.
  EXPECT_GE(took, 3000ms);
  EXPECT_EQ(r.error().text(), "gave up after 3 attempts: upload of b.txt failed with status 503 Service Unavailable: busy");
  ASSERT_NE(r.error().cause(), nullptr);
  // The cause is the error of the last attempt, without the "gave up" prefix.
  EXPECT_EQ(r.error().cause()->text(), "upload of b.txt failed with status 503 Service Unavailable: busy");
  // Two requests for the first file and three for this one.
  EXPECT_EQ(srv.Requests().size(), 5u);
  auto rec = row(abs2);
  EXPECT_EQ(rec.Status, db::kFailed);
  EXPECT_EQ(rec.LastError, "status 503 Service Unavailable: busy");
  EXPECT_EQ(rec.AttemptCount, 6);
}

TEST_F(UploaderTest, CancellationDuringAPauseStopsAtOnce) {
  std::string abs = addFile("a.txt", "x");
  srv.SetDefault(Reply(503, "Service Unavailable", "busy"));
  auto up = make();
  // The pause is long enough that the signal falls inside it and not into a second attempt.
  up->setPauseUnit(30s);
  // Waiting for the request alone would be too early: the row turns FAILED when the attempt is
  // over, and a signal before that would interrupt the send and leave a different status.
  std::thread firer([&] {
    // Once the first attempt has ended (and the pause begun).
    while (srv.Requests().empty() || mgr->GetFileStatus(kDomain, abs)->Status != db::kFailed) {
      std::this_thread::sleep_for(5ms);
    }
    cancel.Fire();
  });
  auto r = up->UploadFile(cancel, abs, "a.txt", 1);
  firer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(base::Cancel::Err()));
  EXPECT_EQ(srv.Requests().size(), 1u);
  // The attempt had already ended with an answer, so its failure stands; only a send cut off
  // midway goes back to PENDING.
  EXPECT_EQ(row(abs).Status, db::kFailed);
}

TEST_F(UploaderTest, FileThatChangesWhileUploadingFailsTheAttempt) {
  // The file's size when opened is the body's declared length: a file that grows or shrinks
  // between the attempt's status query and its reads is a torn read, and no whole body of
  // other bytes reaches the service. Small files are read whole before sending, large ones
  // streamed.
  struct Case {
    const char* name;
    std::string before, after;
  };
  // The empty file and the two of 200000 bytes take the two ways of reading, whole and streamed.
  // Growing by just 10 bytes checks that the excess is noticed even when the declared length could
  // be filled.
  const Case cases[] = {
      {"small, grows", "", "grown"},
      {"large, grows", std::string(200000, 'a'), std::string(200010, 'b')},
      {"large, shrinks", std::string(200000, 'a'), std::string(150000, 'c')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string abs = addFile("torn.txt", c.before);
    auto up = make();
    const std::string after = c.after;
    // The hook runs after the attempt has taken the size and before it reads, which makes the
    // change happen at the same point each time. It refers to a local of this round, hence a new
    // uploader per case.
    up->setBeforeReadHook([&after](const std::string& path) { testsupport::WriteFile(path, after); });
    size_t before = srv.Requests().size();
    // Calls a single attempt directly, as a retry would find the changed file stable again.
    auto r = up->uploadOnce(cancel, abs, "torn.txt", static_cast<int64_t>(c.before.size()));
    ASSERT_FALSE(r);
    // The count reported is the size of the file after the change: when it shrinks, 200000 bytes
    // are expected and 150000 are named as sent.
    const std::string sent = std::to_string(c.after.size());
    EXPECT_EQ(r.error().text(),
              "file torn.txt changed while uploading: expected " + std::to_string(c.before.size()) + " bytes, sent " + sent);
    EXPECT_FALSE(uploader::isPermanent(r.error()));
    auto reqs = srv.Requests();
    // There may be no request at all when the file is read whole first, so the loop accepts an
    // empty range.
    for (size_t i = before; i < reqs.size(); ++i) EXPECT_FALSE(reqs[i].complete) << "a torn body went out whole";
    auto rec = row(abs);
    EXPECT_EQ(rec.Status, db::kFailed);
    EXPECT_EQ(rec.LastError, "size mismatch: expected " + std::to_string(c.before.size()) + ", sent " + sent);
    // The service cannot have kept a file whose body did not arrive complete, so a later conflict
    // must not be taken for our own copy.
    EXPECT_FALSE(rec.MaybeStored);
  }
}

// Every body goes with its length, also one too large to be read whole first.
TEST_F(UploaderTest, LargeFileGoesWithItsLength) {
  const std::string content(300000, 'z');
  std::string abs = addFile("big.bin", content);
  auto up = make();
  ASSERT_TRUE(up->UploadFile(cancel, abs, "big.bin", static_cast<int64_t>(content.size())));
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].chunked);
  // The body includes the framing of the part, so the declared length is larger than the 300000
  // bytes of content.
  EXPECT_EQ(reqs[0].Header("Content-Length"), std::to_string(reqs[0].body.size()));
  auto part = testsupport::ParseSinglePart(reqs[0]);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->content, content);
}

TEST_F(UploaderTest, RedirectedUploadIsAPermanentFailureNotFollowed) {
  struct Case {
    int code;
    std::string reason;
    std::vector<std::string> headers;
    std::string shownTarget;
  };
  // Covers the codes that would turn a POST into a GET as well as 307 and 308, which keep the
  // method; the target is shown as the header gives it, relative or absolute.
  const Case cases[] = {
      {301, "Moved Permanently", {"Location: /landing"}, "/landing"},
      {302, "Found", {"Location: /landing"}, "/landing"},
      {303, "See Other", {"Location: http://127.0.0.1:1/elsewhere"}, "http://127.0.0.1:1/elsewhere"},
      {307, "Temporary Redirect", {"Location: /landing"}, "/landing"},
      {308, "Permanent Redirect", {"Location: /landing"}, "/landing"},
      {302, "Found", {}, "(no location)"},
  };
  auto up = make();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::to_string(c.code) + " " + c.shownTarget);
    std::string rel = "r" + std::to_string(i) + "/big.bin";
    std::string abs = addFile(rel, std::string(1 << 20, 'r'));
    ScriptedAnswer moved = Reply(c.code, c.reason, "gone");
    moved.headers = c.headers;
    srv.Push(moved);
    // A second request, whether a followed redirect or a retry, would get this 200 and turn the
    // upload into a success, so a mistake cannot pass unnoticed.
    srv.SetDefault(Reply(200, "OK"));
    size_t before = srv.Requests().size();
    auto r = up->UploadFile(cancel, abs, rel, 1 << 20);
    ASSERT_FALSE(r);
    const std::string want = "HTTP " + std::to_string(c.code) + " " + c.reason + " for " + rel +
                             ": the service redirected the upload to " + c.shownTarget + "; not followed";
    EXPECT_EQ(r.error().text(), want);
    EXPECT_TRUE(uploader::isPermanent(r.error()));
    EXPECT_EQ(srv.Requests().size() - before, 1u) << "the redirect was followed or the upload repeated";
    auto rec = row(abs);
    EXPECT_EQ(rec.Status, db::kFailed);
    EXPECT_EQ(rec.LastError, want);
  }
}

// A success status counts only once the whole body has gone out. This differs from an answer cut
// short after a complete send, which is accepted: here the service cannot have the file, so the
// attempt is repeated.
TEST_F(UploaderTest, EarlySuccessBeforeTheWholeFileIsNoUpload) {
  const int64_t size = 24 << 20;  // more than the socket buffers hold
  std::string abs = addFile("big.bin", std::string(static_cast<size_t>(size), 'e'));
  ScriptedAnswer early = Reply(200, "OK");
  early.beforeBody = true;
  early.closeBeforeBody = true;
  // All three attempts have to meet the early answer; a pushed one would serve only the first.
  srv.SetDefault(early);
  auto up = make();
  auto r = up->UploadFile(cancel, abs, "big.bin", size);
  ASSERT_FALSE(r);
  EXPECT_FALSE(uploader::isPermanent(r.error()));
  // 25165824 is 24 << 20. The number sent is left open, since it depends on how much the socket
  // buffers took before the connection closed.
  const std::regex want("gave up after 3 attempts: the service answered before the whole file was sent for big\\.bin "
                        "\\(sent [0-9]+ of 25165824 bytes\\)");
  EXPECT_TRUE(std::regex_match(r.error().text(), want)) << r.error().text();
  auto rec = row(abs);
  EXPECT_EQ(rec.Status, db::kFailed);
  EXPECT_TRUE(rec.LastError.starts_with("the service answered before the whole file was sent for big.bin")) << rec.LastError;
}

// The type of the file is checked again when it is opened, because it may have changed since it
// was queued. Nothing but a regular file is sent, and a retry would not help, so the failure is
// permanent.
TEST_F(UploaderTest, QueuedFileSwappedForSomethingElseIsNotSent) {
  // A private file outside the tree that a link could point at.
  testsupport::WriteFile(dir / "private.txt", "secret content");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> swap;
  };
  // Opening a FIFO for reading normally blocks until a writer comes, so an open without care would
  // hang here. The dangling link must be reported as a link and not as a missing file. The lambdas
  // return void, as the ASSERT macros require.
  const Case cases[] = {
      {"link", [&](const std::string& p) { ASSERT_EQ(::symlink((dir / "private.txt").c_str(), p.c_str()), 0); }},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"dangling link", [](const std::string& p) { ASSERT_EQ(::symlink("/nonexistent/x", p.c_str()), 0); }},
  };
  auto up = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rel = std::string(c.name) + "/queued.txt";
    std::string abs = addFile(rel, "scanned");
    // The name has to be free first, since symlink and mkfifo fail on an existing one.
    ASSERT_EQ(::unlink(abs.c_str()), 0);
    c.swap(abs);
    size_t before = srv.Requests().size();
    auto r = up->UploadFile(cancel, abs, rel, 7);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), rel + " is no longer a regular file");
    EXPECT_TRUE(uploader::isPermanent(r.error()));
    EXPECT_EQ(srv.Requests().size(), before);
    auto rec = row(abs);
    EXPECT_EQ(rec.Status, db::kFailed);
    EXPECT_EQ(rec.LastError, rel + " is no longer a regular file");
  }
}

// The first server reads slowly but steadily and the second stops for good. Only the second may
// run into the stall limit, which measures time without movement and not the length of the
// transfer.
TEST_F(UploaderTest, LongTransferThatKeepsMovingIsNotCut) {
  const int64_t size = 24 << 20;
  std::string abs = addFile("slow.bin", std::string(static_cast<size_t>(size), 's'));
  ScriptedAnswer slowReader = Reply(201, "Created");
  // The pauses of 2 ms are far below the stall limit of 300 ms, so the upload keeps moving however
  // long it takes in all.
  slowReader.readPause = 2ms;
  srv.Push(slowReader);
  ScriptedAnswer stops = Reply(201, "Created");
  // Reading stops after 65536 bytes; the file is much larger than the buffers can take, so the
  // sender comes to a halt too.
  stops.stallAfter = 1 << 16;
  srv.SetDefault(stops);
  // There is no total limit, so a cut could come only from the stall limit while the body is being
  // sent.
  auto up = uploader::NewUploaderWithURL(srv.URL("/v1/upload"), kDomain, "tok", recorder.get(),
                                         http::Limits{.total = {}, .connect = 5s, .stall = 300ms, .answer = 5s});
  up->setPauseUnit(1ms);
  auto r = up->UploadFile(cancel, abs, "slow.bin", size);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(row(abs).Status, db::kUploaded);
  // A single request shows that the slow transfer got through at the first attempt and not after a
  // retry.
  ASSERT_EQ(srv.Requests().size(), 1u);

  std::string abs2 = addFile("stuck.bin", std::string(static_cast<size_t>(size), 't'));
  r = up->UploadFile(cancel, abs2, "stuck.bin", size);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("gave up after 3 attempts: HTTP request failed for stuck.bin: Post \"")) << r.error().text();
  // The stall is an ordinary transport failure: it is retried, and the text names the limit that
  // ran out.
  EXPECT_TRUE(r.error().text().ends_with("\": the request body stopped moving for 300ms")) << r.error().text();
  EXPECT_EQ(row(abs2).Status, db::kFailed);
}

TEST_F(UploaderTest, CancelledWhileSendingPutsTheRowBackToPending) {
  std::string abs = addFile("a.bin", std::string(24 << 20, 'a'));
  ScriptedAnswer stops = Reply(201, "Created");
  // With the server no longer reading, the body of 24 MiB cannot be finished, so the signal is
  // certain to arrive during the send.
  stops.stallAfter = 1 << 16;
  srv.SetDefault(stops);
  auto up = make();
  // The server lists a request before its body is complete, which lets this loop see one that is
  // still being sent.
  std::thread firer([&] {
    while (srv.Requests().empty()) std::this_thread::sleep_for(5ms);
    cancel.Fire();
  });
  auto r = up->UploadFile(cancel, abs, "a.bin", 24 << 20);
  firer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(base::Cancel::Err()));
  auto rec = row(abs);
  // The attempt came to no result, so the row is PENDING for the next run and not FAILED as after
  // a refused upload.
  EXPECT_EQ(rec.Status, db::kPending);
  EXPECT_EQ(rec.LastError, "interrupted");

  // A file whose turn comes after the signal is not touched at all.
  std::string abs2 = addFile("b.txt", "b");
  // The signal stays set once fired, so this call ends before the row is marked or a request is
  // made.
  r = up->UploadFile(cancel, abs2, "b.txt", 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(base::Cancel::Err()));
  EXPECT_EQ(row(abs2).AttemptCount, 0);
  EXPECT_EQ(srv.Requests().size(), 1u);
}

// A conflict with a copy that an earlier send may have stored unseen is no conflict: the file
// is sent once more with overwrite, within the three attempts. Every other conflict stays one.
TEST_F(UploaderTest, ConflictAfterAnUnknownOutcomeReplacesOnce) {
  const ScriptedAnswer conflict = Reply(409, "Conflict", R"({"detail":"file already exists"})");
  ScriptedAnswer lost = Reply(201, "Created");
  lost.dropAnswer = true;  // the service reads the whole file, then the connection drops
  ScriptedAnswer busy = Reply(503, "Service Unavailable");
  // Closing the connection after the 503 makes the next attempt start on a new one.
  busy.close = true;
  struct Case {
    const char* name;
    bool reused;        // send a first file on the connection before
    bool maybeStored;   // what the queue says about earlier runs
    std::vector<ScriptedAnswer> answers;
    // The replacing send is included: a lost answer, a conflict and the send with overwrite make
    // 3, while a conflict explained by an earlier run needs 2.
    size_t requests;    // for this file
    bool uploaded;
  };
  // In the last case the 503 and the lost answer use up two attempts and the conflict the third.
  // None is left for a replacing send, so the conflict is returned although the copy may be our
  // own.
  const Case cases[] = {
      {"answer lost", false, false, {lost, conflict}, 3, true},
      {"resent on a fresh connection", true, false, {lost, conflict}, 3, true},
      {"earlier run killed or interrupted", false, true, {conflict}, 2, true},
      {"plain conflict", false, false, {conflict}, 1, false},
      {"answer lost, conflict on the last attempt", false, false, {busy, lost, conflict}, 3,
       false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // A server per case keeps the connection numbers and the leftover answers apart; the check for
    // connection 1 below relies on this.
    testsupport::ScriptedServer own;
    auto up = uploader::NewUploaderWithURL(own.URL("/v1/upload"), kDomain, "tok", recorder.get(), 10s);
    up->setPauseUnit(1ms);
    if (c.reused) {
      own.Push(Reply(201, "Created"));
      ASSERT_TRUE(up->UploadFile(cancel, addFile("first" + std::to_string(i), "1"), "first", 1));
    }
    own.Push(c.answers);
    own.SetDefault(Reply(201, "Created"));
    std::string rel = "c" + std::to_string(i) + "/a.txt";
    std::string abs = addFile(rel, "data");
    // This is 1 where a first file was sent and 0 otherwise; the counts below are relative to it.
    size_t before = own.Requests().size();
    LogCapture log;
    // The replacing send is told to the caller, just before it goes out.
    size_t replaced = 0;
    uploader::Progress progress;
    progress.Replacing = [&] {
      ++replaced;
      // When the caller is told, every request of this file but the last has been made.
      EXPECT_EQ(own.Requests().size() - before, c.requests - 1);
    };
    auto r = up->UploadFile(cancel, abs, rel, 4, &progress, c.maybeStored);
    auto reqs = own.Requests();
    ASSERT_EQ(reqs.size() - before, c.requests);
    // The uploader tells its caller through the callback and writes no line of its own.
    EXPECT_TRUE(log.with("Replacing").empty());
    if (c.uploaded) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(replaced, 1u);
      EXPECT_EQ(row(abs).Status, db::kUploaded);
      EXPECT_NE(reqs.back().Query().find("overwrite=true"), std::string::npos);
      // Overwrite was not asked for, so the sends before the replacing one must not carry it; k +
      // 1 leaves the last request out.
      for (size_t k = before; k + 1 < reqs.size(); ++k) EXPECT_EQ(reqs[k].Query().find("overwrite"), std::string::npos);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "upload rejected with status 409: status 409 Conflict: {\"detail\":\"file already exists\"} "
                                  "(the file already exists on the server; re-run with --overwrite to replace it)");
      EXPECT_EQ(replaced, 0u);
      EXPECT_EQ(row(abs).Status, db::kFailed);
    }
    if (c.reused) {
      EXPECT_EQ(reqs[before].connection, 1) << "the lost answer came on the reused connection";
    }
  }
}

// A file written to while it is read is not an upload, whatever the service answered; the next
// attempt replaces the copy the torn one may have left.
TEST_F(UploaderTest, FileRewrittenDuringItsUploadIsSentAgain) {
  std::string abs = addFile("torn.txt", "old content");
  // An old time, so that the rewrite moves it however coarse the clock of the file system.
  struct timespec old[2] = {{1700000000, 5}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, abs.c_str(), old, 0), 0);
  // The first attempt gets a 201 but fails because the file moved. The second meets a 409, which
  // may come from the torn copy, so the third goes out with overwrite and gets the default 201.
  srv.Push({Reply(201, "Created"), Reply(409, "Conflict", "exists")});
  srv.SetDefault(Reply(201, "Created"));
  auto up = make();
  bool rewritten = false;
  up->setBeforeReadHook([&](const std::string& path) {
    // Rewrites the file on the first attempt only. Without this each attempt would find its file
    // changed, and the upload would give up after three.
    if (std::exchange(rewritten, true)) return;
    testsupport::WriteFile(path, "new content");  // same size
  });
  LogCapture log;
  // Both texts are 11 bytes long, so the size gives nothing away and only the modification time
  // shows the change.
  auto r = up->UploadFile(cancel, abs, "torn.txt", 11);
  ASSERT_TRUE(r) << r.error().text();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[2].Query().find("overwrite=true"), std::string::npos);
  auto part = testsupport::ParseSinglePart(reqs[2]);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->content, "new content");
  struct stat st {};
  ASSERT_EQ(::stat(abs.c_str(), &st), 0);
  auto rec = row(abs);
  EXPECT_EQ(rec.Status, db::kUploaded);
  // The row takes the time of the version that was sent last, not the one from before the rewrite;
  // the next line checks the same to the nanosecond.
  EXPECT_EQ(rec.LastModified, st.st_mtim.tv_sec);
  EXPECT_EQ(rec.LastModifiedNs, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);

  // Alone, the torn attempt fails retryably and says what moved.
  std::string abs2 = addFile("torn2.txt", "12345");
  ASSERT_EQ(::utimensat(AT_FDCWD, abs2.c_str(), old, 0), 0);
  up->setBeforeReadHook([](const std::string& path) { testsupport::WriteFile(path, "54321"); });
  // A single attempt, so that its own error is seen and not a retry that succeeds.
  auto once = up->uploadOnce(cancel, abs2, "torn2.txt", 5);
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().text(), "file torn2.txt changed while uploading: its modification time moved");
  EXPECT_FALSE(uploader::isPermanent(once.error()));
  EXPECT_EQ(row(abs2).Status, db::kFailed);
  EXPECT_EQ(row(abs2).LastError, "changed while uploading: its modification time moved");
}

// The queued size of 42 differs on purpose from the one byte written, which shows that the row
// takes the size from the caller when the file can no longer be asked.
TEST_F(UploaderTest, DeletedFileIsRecordedWithTheQueuedSize) {
  std::string abs = addFile("gone.txt", "x");
  ASSERT_EQ(::unlink(abs.c_str()), 0);
  auto up = make();
  // With no file there is no modification time to read, so the current time is recorded; the two
  // readings enclose it.
  int64_t before = ::time(nullptr);
  auto r = up->UploadFile(cancel, abs, "gone.txt", 42);
  int64_t after = ::time(nullptr);
  ASSERT_FALSE(r);
  const std::string sys = "open " + abs + ": No such file or directory";
  EXPECT_EQ(r.error().text(), "gave up after 3 attempts: failed to open file gone.txt: " + sys);
  EXPECT_TRUE(srv.Requests().empty());
  auto rec = row(abs);
  EXPECT_EQ(rec.Status, db::kFailed);
  EXPECT_EQ(rec.LastError, "failed to open file: " + sys);
  EXPECT_EQ(rec.Size, 42);
  EXPECT_GE(rec.LastModified, before);
  EXPECT_LE(rec.LastModified, after);
  // Opening fails before the row is marked UPLOADING, so each of the three attempts adds only its
  // failure, giving 3 and not 6.
  EXPECT_EQ(rec.AttemptCount, 3);
}

TEST_F(UploaderTest, CacheThatCannotRecord) {
  auto up = make();
  {
    SCOPED_TRACE("FAILED cannot be recorded: one bare warning per attempt, same result");
    std::string abs = addFile("a.txt", "x");
    // The trigger aborts just the updates that set FAILED. Marking the row UPLOADING still works,
    // so the attempts themselves go ahead.
    testsupport::RawDb(cachePath()).Exec(
        "CREATE TRIGGER no_failed BEFORE UPDATE ON files_v2 WHEN NEW.status = 'FAILED' "
        "BEGIN SELECT RAISE(ABORT, 'cache refuses failures'); END;");
    srv.SetDefault(Reply(503, "Service Unavailable", "busy"));
    LogCapture errs;
    auto r = up->UploadFile(cancel, abs, "a.txt", 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "gave up after 3 attempts: upload of a.txt failed with status 503 Service Unavailable: busy");
    auto lines = errs.lines();
    // One warning per attempt, while the error above is still that of the upload: failing to
    // record it does not replace it.
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& l : lines) {
      EXPECT_TRUE(l.starts_with("warning: could not record failure for " + abs + ": ")) << l;
      EXPECT_NE(l.find("cache refuses failures"), std::string::npos) << l;
      EXPECT_TRUE(l.ends_with("\n") && std::count(l.begin(), l.end(), '\n') == 1) << l;
    }
    // The last write that got through was the mark of the third attempt, so the row stays there.
    EXPECT_EQ(row(abs).Status, db::kUploading);
    testsupport::RawDb(cachePath()).Exec("DROP TRIGGER no_failed");
  }
  {
    SCOPED_TRACE("UPLOADED cannot be recorded: retried, the file is sent again");
    std::string abs = addFile("b.txt", "y");
    testsupport::RawDb(cachePath()).Exec(
        "CREATE TRIGGER no_uploaded BEFORE UPDATE ON files_v2 WHEN NEW.status = 'UPLOADED' "
        "BEGIN SELECT RAISE(ABORT, 'cache refuses uploads'); END;");
    srv.SetDefault(Reply(201, "Created"));
    size_t before = srv.Requests().size();
    auto r = up->UploadFile(cancel, abs, "b.txt", 1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("gave up after 3 attempts: file b.txt uploaded but recording it failed: "))
        << r.error().text();
    EXPECT_NE(r.error().text().find("cache refuses uploads"), std::string::npos);
    // The service accepted the file each time, but an upload that is not recorded does not count
    // as done, so all three attempts send it.
    EXPECT_EQ(srv.Requests().size() - before, 3u);
    EXPECT_EQ(row(abs).Status, db::kUploading);
    testsupport::RawDb(cachePath()).Exec("DROP TRIGGER no_uploaded");
  }
  {
    SCOPED_TRACE("nothing can be written: nothing is sent, no warning, no further attempt");
    std::string abs = addFile("c.txt", "z");
    // With the manager closed even the UPLOADING mark fails. The blocks before need it open, so
    // this one has to stay last.
    ASSERT_TRUE(mgr->Close());
    size_t before = srv.Requests().size();
    LogCapture errs;
    auto r = up->UploadFile(cancel, abs, "c.txt", 1);
    ASSERT_FALSE(r);
    // A cache that cannot write the mark down ends the file at once: it would not after a pause.
    EXPECT_TRUE(r.error().text().starts_with("failed to record UPLOADING status for c.txt: ")) << r.error().text();
    // This kind of error lets a caller tell a broken cache from a problem with one file.
    EXPECT_TRUE(uploader::IsCacheFailure(r.error()));
    EXPECT_EQ(srv.Requests().size(), before);
    EXPECT_TRUE(errs.lines().empty());
  }
}

TEST_F(UploaderTest, TransportFailureIsRetriedAndRecorded) {
  std::string abs = addFile("a.txt", "x");
  // An address without a scheme fails before any connection is made, which gives a transport error
  // that does not depend on the network.
  auto up = uploader::NewUploaderWithURL("kelvane", kDomain, "tok", recorder.get(), 10s);
  up->setPauseUnit(1ms);
  auto r = up->UploadFile(cancel, abs, "a.txt", 1);
  ASSERT_FALSE(r);
  const std::string exchange = R"(Post "kelvane?alias=a.txt&domain_name=team-archive": unsupported protocol scheme "")";
  EXPECT_EQ(r.error().text(), "gave up after 3 attempts: HTTP request failed for a.txt: " + exchange);
  auto rec = row(abs);
  // The row leaves out the file name that the returned error carries after "failed for".
  EXPECT_EQ(rec.LastError, "HTTP request failed: " + exchange);
  EXPECT_EQ(rec.AttemptCount, 6);
}

TEST_F(UploaderTest, EachThreadKeepsItsConnection) {
  srv.SetDefault(Reply(201, "Created"));
  auto up = make();
  for (int i = 0; i < 5; ++i) {
    std::string rel = "seq" + std::to_string(i) + ".txt";
    auto r = up->UploadFile(cancel, addFile(rel, "payload"), rel, 7);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Five uploads one after the other from this thread share one connection.
  EXPECT_EQ(srv.Connections(), 1);

  constexpr int kThreads = 6, kFiles = 4;
  // Filled completely before the threads start, so they only read it and need no lock.
  std::vector<std::string> paths;
  for (int t = 0; t < kThreads; ++t) {
    for (int f = 0; f < kFiles; ++f) paths.push_back(addFile("par/" + std::to_string(t) + "-" + std::to_string(f), "abc"));
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int f = 0; f < kFiles; ++f) {
        // Each thread has its own stretch of the list: thread 2 with file 3 takes index 2 * 4 + 3
        // = 11.
        const std::string& abs = paths[t * kFiles + f];
        if (!up->UploadFile(cancel, abs, abs.substr(abs.rfind('/') + 1), 3)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  for (const auto& abs : paths) EXPECT_EQ(row(abs).Status, db::kUploaded) << abs;
  // At most one connection for each of the six threads, besides the one this thread opened before;
  // more would mean that a thread gave up its connection between files.
  EXPECT_LE(srv.Connections(), 1 + kThreads);
}

}  // namespace
