/*
 * Checks the parts of the uploader that can be tested without sending anything: how a request
 * address is built from endpoint, domain, alias and overwrite flag, what replaces an endpoint that
 * cannot be parsed, and how a final rejection is told from a failure worth another attempt. The
 * address tests build an uploader and only read requestURL. The error test wraps a base::Error and
 * then questions the result.
 */
#include "uploader/uploader.h"

#include <gtest/gtest.h>

#include "base/buildinfo.h"

namespace {

using namespace std::chrono_literals;

// A parameter with a broken escape, such as bad=%zz, is dropped, while a fragment stays at the
// very end, after the rebuilt query.
TEST(RequestURL, RebuildsTheQuerySortedAndEscaped) {
  struct Case {
    std::string endpoint, domain, alias;
    bool overwrite;
    std::string want;
  };
  const Case cases[] = {
      {"https://api.example.com/v1/upload", "team-archive", "2024/report final.pdf", true,
       "https://api.example.com/v1/upload?alias=2024%2Freport+final.pdf&domain_name=team-archive&overwrite=true"},
      {"https://api.example.com/v1/upload", "team-archive", "photos/2024/img 01.jpg", false,
       "https://api.example.com/v1/upload?alias=photos%2F2024%2Fimg+01.jpg&domain_name=team-archive"},
      // The endpoint's own parameters stay; the uploader's replace theirs.
      {"http://127.0.0.1:8080/v1/upload?tenant=7&alias=x", "d", "a.txt", false,
       "http://127.0.0.1:8080/v1/upload?alias=a.txt&domain_name=d&tenant=7"},
      {"http://h/up?domain_name=other&domain_name=more&overwrite=false", "d", "a", false,
       "http://h/up?alias=a&domain_name=d&overwrite=false"},
      {"http://h/up?overwrite=false&bad=%zz#frag", "d", "a", true, "http://h/up?alias=a&domain_name=d&overwrite=true#frag"},
      {"http://h/up", "My Domain", "caf\xc3\xa9 d\xc3\xa9j\xc3\xa0.txt", false,
       "http://h/up?alias=caf%C3%A9+d%C3%A9j%C3%A0.txt&domain_name=My+Domain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.alias);
    auto up = uploader::NewUploaderWithURL(c.endpoint, c.domain, "tok", nullptr, 60s);
    // With false nothing is added or removed, so an endpoint's own overwrite=false survives; with
    // true it is replaced.
    up->SetOverwrite(c.overwrite);
    EXPECT_EQ(up->requestURL(c.alias), c.want);
  }
}

TEST(NewUploaderWithURL, UnparsableURLFallsBackToTheDefaultEndpoint) {
  auto up = uploader::NewUploaderWithURL("http://[::1", "d", "", nullptr, 60s);
  EXPECT_EQ(up->requestURL("a"), std::string(base::kDefaultUploadURL) + "?alias=a&domain_name=d");
  // A bare word parses (as a relative reference) and is kept.
  auto bare = uploader::NewUploaderWithURL("kelvane", "d", "", nullptr, 60s);
  EXPECT_EQ(bare->requestURL("a"), "kelvane?alias=a&domain_name=d");
}

TEST(PermanentError, TextPayloadAndRecognitionThroughWrapping) {
  base::Error perm = uploader::NewPermanentError(404, "status 404 Not Found: nope");
  EXPECT_EQ(perm.text(), "upload rejected with status 404: status 404 Not Found: nope");
  // Two layers of context, to show that the payload is found below more than one wrapping.
  base::Error wrapped = perm.Wrap("uploading a.txt").Wrap("sync");
  EXPECT_TRUE(uploader::isPermanent(wrapped));
  EXPECT_FALSE(uploader::retryable(wrapped));
  const auto* p = wrapped.As<uploader::PermanentError>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->StatusCode, 404);
  EXPECT_EQ(p->Body, "status 404 Not Found: nope");

  // The text names a status, but no PermanentError is inside. The payload decides, not the
  // wording, so this one may be tried again.
  base::Error plain("upload of a.txt failed with status 503 Service Unavailable: busy");
  EXPECT_FALSE(uploader::isPermanent(plain.Wrap("gave up after 3 attempts")));
  EXPECT_TRUE(uploader::retryable(plain));
}

}  // namespace
