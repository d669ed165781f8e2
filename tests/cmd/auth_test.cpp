// The pieces of login and whoami that need no binary: the padding of whoami's columns and
// the token check's time limit.
#include "cmd/auth.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/http_env.h"
#include "support/scripted_server.h"

namespace {

using testsupport::Reply;
using testsupport::ScriptedAnswer;
using testsupport::ScriptedServer;

const std::string kToken = "kvtA_9f3b2c7d1e8a4f60b5c2d9e7";

TEST(PadRight, CountsColumnsNotBytes) {
  struct Case {
    std::string text;
    size_t width;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc  "},
      {"caf\xc3\xa9", 6, "caf\xc3\xa9  "},          // é is two bytes, one code point
      {"\xe2\x82\xac\xf0\x9f\x99\x82", 4, "\xe2\x82\xac\xf0\x9f\x99\x82 "},  // one column and two
      {"a\xff", 4, "a\xff  "},                      // an invalid byte counts as one
      {"abcdef", 3, "abcdef"},
      {"\xe6\x97\xa5\xe6\x9c\xac", 6, "\xe6\x97\xa5\xe6\x9c\xac  "},   // two wide characters: four columns
      {"e\xcc\x81t\xc3\xa9", 4, "e\xcc\x81t\xc3\xa9 "},        // a combining accent takes no column
      {"\xf0\x9f\x99\x82x", 4, "\xf0\x9f\x99\x82x "},                 // an emoji is wide
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cmd::padRight(c.text, c.width), c.want);
  }
}

TEST(VerifyToken, SlowServiceCountsAsUnreachable) {
  ScriptedServer srv;
  ScriptedAnswer slow = Reply(400, "Bad Request");
  slow.delay = std::chrono::seconds(5);
  srv.Push(slow);
  auto res = cmd::verifyToken(srv.URL("/v1/upload"), "example.org", kToken, std::chrono::milliseconds(200));
  ASSERT_FALSE(res);
  const std::string want = "could not reach 127.0.0.1:" + std::to_string(srv.port()) + ": ";
  EXPECT_EQ(res.error().text().rfind(want, 0), 0u) << res.error().text();
  EXPECT_EQ(res.error().text().find(kToken), std::string::npos);
}

}  // namespace
