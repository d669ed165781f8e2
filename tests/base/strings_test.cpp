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

// The encoder is the decoder's inverse at every boundary of the encoded length.
TEST(Strings, AppendRuneRoundTripsAndHexDigits) {
  struct Case {
    char32_t r;
    std::string want;
  } cases[] = {
      {0x24, "$"},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFD, "\xef\xbf\xbd"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.r));
    std::string encoded;
    base::AppendRune(encoded, c.r);
    EXPECT_EQ(encoded, c.want);
    char32_t back = 0;
    EXPECT_EQ(base::DecodeRune(encoded, 0, &back), encoded.size());
    EXPECT_EQ(back, c.r);
  }
  EXPECT_EQ(base::Hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  std::string upper;
  base::AppendHexByte(upper, 0xAB, true);
  EXPECT_EQ(upper, "AB");
}

TEST(FormatBytes, UnitIsChosenBeforeRounding) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // 1.25 exactly: the tie goes to the even digit
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {5LL << 30, "5.0 GB"},
      {-5, "-5 B"},
      {INT64_MAX, "8.0 EB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(base::FormatBytes(c.n), c.want);
  }
}


TEST(Printable, OutsideTextCannotForgeLinesOrDriveTheTerminal) {
  struct Case {
    std::string in, one, lines;  // Printable, PrintableLines
  } cases[] = {
      {"plain text: ok", "plain text: ok", "plain text: ok"},
      {"x\nError: forged line", "x\\nError: forged line", "x\nError: forged line"},
      {"x\x1b[2J\x1b[Hy", "x\\x1b[2J\\x1b[Hy", "x\\x1b[2J\\x1b[Hy"},
      {"x\x1b]0;pwned\x07y", "x\\x1b]0;pwned\\ay", "x\\x1b]0;pwned\\ay"},
      {"x\xc2\x9b" "31m", "x\\u009b31m", "x\\u009b31m"},
      {"x\xff\xfe" "y", "x\\xff\\xfey", "x\\xff\\xfey"},
      {"a \"quoted\" \\ path\tand\x7f", "a \"quoted\" \\ path\\tand\\x7f", "a \"quoted\" \\ path\tand\\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::Printable(c.in), c.one);
    EXPECT_EQ(base::PrintableLines(c.in), c.lines);
  }
}

}  // namespace
