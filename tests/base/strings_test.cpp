#include "base/strings.h"

#include <gtest/gtest.h>

namespace {

TEST(Strings, QuoteEscapesLikeTheGoVerb) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"über 图片", "\"über 图片\""},
      {"bad\xffutf8", "\"bad\\xffutf8\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::Quote(c.in), c.want);
  }
}

TEST(Strings, CleanPathAndJoin) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},        {"/", "/"},           {"a//b/./c/", "a/b/c"}, {"/a/b/../c", "/a/c"},
      {"../x", "../x"}, {"/../x", "/x"},       {"a/..", "."},          {"./a", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::CleanPath(c.in), c.want);
  }
  EXPECT_EQ(base::JoinPath("/home/u/.config/kelvane-cli", "../x.cache"), "/home/u/.config/x.cache");
  EXPECT_EQ(base::JoinPath(".", "a.txt"), "a.txt");
  EXPECT_EQ(base::DirName("config.json"), ".");
  EXPECT_EQ(base::DirName("/a/b/c.json"), "/a/b");
  EXPECT_EQ(base::BaseName("/a/b/c.json"), "c.json");
  EXPECT_EQ(base::TrimSpace(" \t abc \r\n"), "abc");
}

}  // namespace
