// The uploader and the token check over a scripted transport: what the transport reports
// (a body resent, an answer before the body was out, no answer at all) decides the record
// and the next attempt, which a real socket can show only with careful timing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/redact.h"
#include "db/database.h"
#include "support/fake_transport.h"
#include "support/tempdir.h"
#include "support/upload_cache.h"
#include "uploader/token_check.h"
#include "uploader/uploader.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeAnswer;
using testsupport::FakeService;

// The same domain is part of the key under which each cache row is looked up after an upload.
constexpr const char* kDomain = testsupport::kUploadDomain;
constexpr const char* kEndpoint = "https://upload.example.test/v1/upload";

using UploaderOverFake = testsupport::UploadCacheTest;

// Each row scripts the answers of one FakeService, makes one UploadFile call through a fresh
// uploader, then checks the result, the attempt count, the cache row and each request sent.
TEST_F(UploaderOverFake, WhatTheTransportReportsDecidesRecordAndAttempts) {
  FakeAnswer conflict{.code = 409, .body = "exists"};
  // Copied from the plain conflict so that the reported resend is the only difference: the same
  // 409 is final in one row and leads to one overwriting attempt in the other.
  FakeAnswer resentThenConflict = conflict;
  resentThenConflict.resends = 1;
  struct Case {
    const char* name;
    // Used up in order, one for each request. A bare {} is the default answer, which the rows
    // count as a completed upload.
    std::vector<FakeAnswer> answers;
    std::string error;  // "" = uploaded
    int attempts;
    // Its length is also the expected number of requests.
    std::vector<bool> overwrite;  // of each request
  } cases[] = {
      {"201", {{}}, "", 1, {false}},
      {"2xx before the whole body went out is tried again",
       {{.code = 200, .bodySent = false}, {}}, "", 2, {false, false}},
      // The first send may have been stored: its conflict is that copy, replaced once.
      {"body resent, then a conflict", {resentThenConflict, {}}, "", 2, {false, true}},
      {"a conflict with no earlier copy is final", {conflict}, "upload rejected with status 409", 1, {false}},
      {"503 then 201", {{.code = 503, .retryAfter = "0"}, {}}, "", 2, {false, false}},
      {"redirect not followed",
       {{.code = 302, .location = "https://elsewhere.test/x"}},
       "HTTP 302 Found for a.txt: the service redirected the upload to https://elsewhere.test/x; not followed", 1,
       {false}},
      {"no answer three times",
       {{.failure = "connection reset"}, {.failure = "connection reset"}, {.failure = "connection reset"}},
       "gave up after 3 attempts: HTTP request failed for a.txt: connection reset", 3, {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    for (const FakeAnswer& a : c.answers) svc.Push(a);
    // The case name makes the content differ from row to row, so a body left over from another row
    // could not pass the body check.
    const std::string content = std::string(c.name) + " content";
    std::string abs = addFile("a.txt", content);
    auto up = uploader::NewUploader(kEndpoint, kDomain, "tok-123456", recorder.get(), svc.Factory());
    // Set before the upload, so that rows with two or three attempts do not wait long between
    // them.
    up->setPauseUnit(1ms);
    uploader::Progress progress;
    auto r = up->UploadFile(cancel, abs, "a.txt", static_cast<int64_t>(content.size()), &progress);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      // rfind from position 0 can match only at the start, so this is a prefix test. The 409 row
      // names just the status and leaves the rest of the message open.
      EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
    }
    EXPECT_EQ(progress.Attempts, c.attempts);
    auto row = mgr->GetFileStatus(kDomain, abs);
    ASSERT_TRUE(row);
    // The record has to agree with the returned result: kFailed stands both for a refusal and for
    // attempts that ran out.
    EXPECT_EQ(row->Status, c.error.empty() ? db::kUploaded : db::kFailed);

    auto seen = svc.Seen();
    // Must stop the test on a mismatch, since the loop below indexes overwrite by request.
    ASSERT_EQ(seen.size(), c.overwrite.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].method, "POST");
      EXPECT_EQ(seen[i].url.find("overwrite=true") != std::string::npos, c.overwrite[i]) << seen[i].url;
      // An empty line ends the part's headers and a line break with two dashes opens the next
      // boundary. Content cut short, or begun midway on a second attempt, would not fit between
      // them.
      EXPECT_NE(seen[i].body.find("\r\n\r\n" + content + "\r\n--"), std::string::npos) << "the whole file, once";
      EXPECT_EQ(std::count(seen[i].headers.begin(), seen[i].headers.end(), "Authorization: Token tok-123456"), 1);
    }
  }
}

// A 400 passes because the probe carries no file: the service complains of the missing part, not
// of the token. A 401 is a refusal, other failing answers leave the token unconfirmed, and each
// row sends exactly one request.
TEST(CheckToken, AnswersAndTheProbe) {
  const std::string token = "tok-abcdef-123456";
  struct Case {
    FakeAnswer answer;
    // Compared in full. The 401 row expects the echoed token masked, and the 500 row expects "
    // oops \n" trimmed to "oops".
    std::string error;  // "" = the token passed
  } cases[] = {
      {{.code = 400, .body = "file part missing"}, ""},
      {{.code = 200}, ""},
      {{.code = 401, .body = "invalid token " + token}, "server rejected the token: invalid token " + base::MaskToken(token)},
      {{.code = 500, .body = " oops \n"}, "could not confirm the token (status 500 Internal Server Error): oops"},
      {{.code = 302, .location = "https://login.test/"}, "could not confirm the token (status 302 Found): "},
      {{.failure = "connection refused"}, "could not reach upload.example.test: connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FakeService svc;
    svc.Push(c.answer);
    // CheckToken takes a transport, not a factory, so the factory is called here at once.
    auto t = svc.Factory()();
    auto r = uploader::CheckToken(*t, std::string(kEndpoint) + "?tenant=7", "My Site", token);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
    auto seen = svc.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    // The endpoint's own tenant parameter is kept and sorted in after the two that the probe adds.
    EXPECT_EQ(seen[0].url, std::string(kEndpoint) + "?alias=kelvane+cli+login+probe&domain_name=My+Site&tenant=7");
    EXPECT_EQ(seen[0].body, "");
    EXPECT_EQ(seen[0].headers, uploader::RequestHeaders(token, "multipart/form-data; boundary=kelvane-cli-probe"));
  }
  // The bracket in this address is never closed, so parsing fails before any request. No answer is
  // scripted, and Seen must stay empty.
  FakeService none;
  auto t = none.Factory()();
  auto bad = uploader::CheckToken(*t, "http://[::1", "d", token);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("invalid upload URL: ", 0), 0u) << bad.error().text();
  EXPECT_TRUE(none.Seen().empty());
}

}  // namespace
