/*
 * Checks URL parsing and query escaping, decoding and encoding against exact expected results.
 * Parsed URLs are printed again and escaped strings are unescaped again, so a change to one
 * direction shows up in the other.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseURL, FieldsAndRoundTrip) {
  struct Case {
    std::string in, scheme, host, path, query, fragment, out;
  };
  // The path is decoded, yet printing keeps the input's spelling where decoding loses it: "/a%2Fb"
  // has path "/a/b" but prints as "/a%2Fb". A raw space prints as "%20", the scheme is lowered
  // while the host keeps its case, and a bare "?" survives although the query is empty.
  const Case cases[] = {
      {"https://api.example.com/v1/upload", "https", "api.example.com", "/v1/upload", "", "", "https://api.example.com/v1/upload"},
      {"http://127.0.0.1:8080/v1/upload?tenant=7&alias=x#top", "http", "127.0.0.1:8080", "/v1/upload", "tenant=7&alias=x", "top",
       "http://127.0.0.1:8080/v1/upload?tenant=7&alias=x#top"},
      {"HTTP://Example.com/a%20b", "http", "Example.com", "/a b", "", "", "http://Example.com/a%20b"},
      {"http://h/a b", "http", "h", "/a b", "", "", "http://h/a%20b"},
      {"http://h/a%2Fb", "http", "h", "/a/b", "", "", "http://h/a%2Fb"},
      {"http://[::1]:9/x?", "http", "[::1]:9", "/x", "", "", "http://[::1]:9/x?"},
      {"http://u:p%40ss@h/", "http", "h", "/", "", "", "http://u:p%40ss@h/"},
      {"kelvane", "", "", "kelvane", "", "", "kelvane"},
      {"/v1/upload?a=1", "", "", "/v1/upload", "a=1", "", "/v1/upload?a=1"},
      {"http:/v1", "http", "", "/v1", "", "", "http:/v1"},
      {"", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = http::ParseURL(c.in);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->rawQuery, c.query);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->String(), c.out);
  }
  // With no slash after the scheme's colon, the rest goes into opaque; "http:/v1" above has one
  // and yields a path.
  auto opaque = http::ParseURL("mailto:someone@example.com");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->opaque, "someone@example.com");
  EXPECT_EQ(opaque->String(), "mailto:someone@example.com");
}

TEST(ParseURL, Errors) {
  // The whole message is compared. In the control character row the input holds a real newline,
  // while the raw string expects a backslash and an "n", so the message must quote the URL
  // escaped.
  const std::pair<std::string, std::string> cases[] = {
      {"http://h:port/", R"(parse "http://h:port/": invalid port ":port" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"1a:b/c", R"(parse "1a:b/c": first path segment in URL cannot contain colon)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://h/\n", R"(parse "http://h/\n": net/url: invalid control character in URL)"},
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto u = http::ParseURL(in);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().text(), want);
  }
}

TEST(QueryEscape, Table) {
  // Escaping works byte by byte, so a two-byte "é" becomes "%C3%A9". A space turns into "+", which
  // is why a literal plus must become "%2B". The last row passes its length because the leading
  // zero byte would otherwise end the string.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"2024/report final.pdf", "2024%2Freport+final.pdf"},
      {"photos/2024/img 01.jpg", "photos%2F2024%2Fimg+01.jpg"},
      {"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5", "%C3%A9t%C3%A9+%E6%97%A5"},
      {"&=+?#%;:@$,!*'()", "%26%3D%2B%3F%23%25%3B%3A%40%24%2C%21%2A%27%28%29"},
      {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(http::QueryEscape(in), want);
    auto back = http::QueryUnescape(want);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, in);
  }
}

TEST(ParseQuery, DecodesAndDropsBadPairs) {
  // A bad pair is dropped without failing the others: in "x=%zz&y=1&%=2" only y survives, and a
  // pair holding ";" is lost whole. In "k&&=v&e=" the empty piece is skipped, k and e get empty
  // values, and "v" goes under the empty key.
  const std::pair<std::string, http::Values> cases[] = {
      {"", {}},
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}},
      {"a+b=c+d%21", {{"a b", {"c d!"}}}},
      {"x=%zz&y=1&%=2", {{"y", {"1"}}}},
      {"a;b=1&c=2", {{"c", {"2"}}}},
      {"k&&=v&e=", {{"k", {""}}, {"", {"v"}}, {"e", {""}}}},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(http::ParseQuery(in), want);
  }
}

TEST(EncodeQuery, SortedByteOrderEscaped) {
  http::Values v{{"overwrite", {"true"}}, {"domain_name", {"team-archive"}}, {"alias", {"2024/report final.pdf"}}};
  EXPECT_EQ(http::EncodeQuery(v), "alias=2024%2Freport+final.pdf&domain_name=team-archive&overwrite=true");
  // Keys sort by byte, so "B" (0x42) comes before "a b" (0x61). Values under one key keep their
  // given order, so 2 stays ahead of 1.
  http::Values mixed{{"b", {"2", "1"}}, {"a b", {"x"}}, {"B", {"y"}}};
  EXPECT_EQ(http::EncodeQuery(mixed), "B=y&a+b=x&b=2&b=1");
  EXPECT_EQ(http::EncodeQuery({}), "");
}

}  // namespace
