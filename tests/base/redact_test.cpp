#include "base/redact.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>

namespace {

class RedactTest : public ::testing::Test {
 protected:
  void SetUp() override { base::ClearSecrets(); }
  void TearDown() override { base::ClearSecrets(); }
};

TEST_F(RedactTest, MasksEveryRegisteredSecretAndEveryURLPassword) {
  const std::string token = "tk_9f8e7d6c5b4a39281706f5e4d3c2b1a0";
  base::AddSecret(token);
  base::AddSecret("abc");  // too short to be worth masking everywhere
  base::AddURLSecrets("http://corp user:Pr0xy%40Pass@127.0.0.1:3128");
  const std::string masked = base::MaskToken(token);
  struct Case {
    std::string in, want;
  } cases[] = {
      {"nothing secret here: abc", "nothing secret here: abc"},
      {"\"authorization\": \"Token " + token + "\"", "\"authorization\": \"Token " + masked + "\""},
      {token + token, masked + masked},
      {"a" + token.substr(0, 10), "a" + token.substr(0, 10)},
      // The proxy password, as written and decoded, even where no URL syntax surrounds it.
      {"Could not resolve proxy: corp user:Pr0xy%40Pass@127.0.0.1", "Could not resolve proxy: corp user:***@127.0.0.1"},
      {"auth as Pr0xy@Pass failed", "auth as *** failed"},
      // Any URL's user-info password, registered or not; a URL without one stays.
      {"Verifying against http://bob:s3cret@example.org/v1/upload ... ", "Verifying against http://bob:***@example.org/v1/upload ... "},
      {"https://bob:p@ss:w@rd@host:8443/x?y=1", "https://bob:***@host:8443/x?y=1"},
      {"'http://u:p@h' and http://v:q@i/", "'http://u:***@h' and http://v:***@i/"},
      {"http://bob@host/a:b@c", "http://bob@host/a:b@c"},
      {"https://example.org:8443/v1?a=b@c", "https://example.org:8443/v1?a=b@c"},
      {"http://bob:***@host", "http://bob:***@host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::Redact(c.in), c.want);
  }
}

TEST_F(RedactTest, ProxySettingsOfTheEnvironmentAreSecrets) {
  ::setenv("HTTPS_PROXY", "http://bob:Zq7-proxy-pass@127.0.0.1:9", 1);
  base::AddProxySecrets();
  ::unsetenv("HTTPS_PROXY");
  EXPECT_EQ(base::Redact("proxy said Zq7-proxy-pass"), "proxy said ***");
}

// A proxy setting that does not parse as a URL: its password is still everything between the
// user name's ":" and the last "@", and a library that cut the value quotes pieces of it.
TEST_F(RedactTest, ProxyPasswordsThatBreakURLSyntaxAreSecrets) {
  struct Case {
    std::string password, shown;  // `shown`: what a library's message quotes
  } cases[] = {
      {"pa#ssword", "Unsupported proxy syntax in 'http://127.0.0.1:pa#ssword@127.0.0.1:9'"},
      {"pass/word/long", "Could not resolve host: word/long@127.0.0.1"},
      {"pass?query#frag", "bad port 'query#frag'"},
      {"p@ssw@rd-x", "proxy user rd-x@ and p@ssw@rd-x"},
      {"pa%ss%zzword", "auth pa%ss%zzword"},
      {"pa%23ssword", "auth pa#ssword and pa%23ssword"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    base::ClearSecrets();
    ::setenv("https_proxy", ("http://user:" + c.password + "@127.0.0.1:9").c_str(), 1);
    base::AddProxySecrets();
    ::unsetenv("https_proxy");
    const std::string got = base::Redact(c.shown);
    EXPECT_EQ(got.find(c.password), std::string::npos) << got;
    for (const char* piece : {"ssword", "word/long", "query#frag", "rd-x", "ss%zz"}) {
      EXPECT_EQ(got.find(piece), std::string::npos) << got;
    }
  }
}

TEST_F(RedactTest, StreamPassesWholeLinesThroughTheRedaction) {
  const std::string token = "0123456789abcdef0123";
  base::AddSecret(token);
  std::ostringstream raw;
  {
    base::RedactingBuf buf(raw.rdbuf());
    std::ostream out(&buf);
    // A secret written in pieces is still seen whole.
    out << "first " << token.substr(0, 7) << std::string_view(token).substr(7) << " end\nsecond ";
    out << token.substr(0, 3);
    out << token.substr(3);
    out.flush();
    EXPECT_EQ(raw.str(), "first " + base::MaskToken(token) + " end\nsecond " + base::MaskToken(token));
    out << "\npartial " << token;
  }
  EXPECT_EQ(raw.str(), "first " + base::MaskToken(token) + " end\nsecond " + base::MaskToken(token) + "\npartial " +
                           base::MaskToken(token));
}

TEST(MaskToken, KeepsTheLengthAndHidesAllButFourBytesEachSide) {
  struct Case {
    std::string token, want;
  } cases[] = {
      {"", ""},
      {"a", "*"},
      {"12345678", "********"},
      {"123456789", "1234*6789"},
      {"abcd" + std::string(32, 'x') + "wxyz", "abcd" + std::string(32, '*') + "wxyz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(base::MaskToken(c.token), c.want);
  }
}

}  // namespace
