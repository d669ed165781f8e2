/*
 * Pins down the parsers that turn option text into integers and booleans, and the quoting of one
 * character for messages. The parsers return either a value or an error. The error text is
 * compared in full because the command line puts it at the end of its "invalid argument" messages.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

namespace {

// The prefix picks the base, and a bare leading 0 means octal: "017" is 1*8+7 = 15. An underscore
// may stand between digits or right after a base prefix, so "0x_1f" is 31. Both ends of the 64-bit
// range are accepted.
TEST(ParseInt, AcceptsTheIntegerSyntaxOfGo) {
  struct Case {
    std::string in;
    int64_t want;
  } cases[] = {
      {"0", 0},       {"10", 10},      {"+7", 7},         {"-3", -3},      {"0x1F", 31},
      {"0X1f", 31},   {"017", 15},     {"0o17", 15},      {"0b101", 5},    {"1_000", 1000},
      {"0x_1f", 31},  {"-0b1", -1},    {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = cli::ParseInt(c.in);
    // Leaves the test on failure, so the value below is not read from a result that holds an
    // error.
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

// "08" is a syntax error because the leading 0 selects octal, which has no digit 8. The first two
// out-of-range inputs lie just one past the limits.
TEST(ParseInt, RejectsWithTheConversionMessage) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"-", R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"five", R"(strconv.ParseInt: parsing "five": invalid syntax)"},
      {"08", R"(strconv.ParseInt: parsing "08": invalid syntax)"},
      {"0x", R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      {"1__0", R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"_1", R"(strconv.ParseInt: parsing "_1": invalid syntax)"},
      {"1_", R"(strconv.ParseInt: parsing "1_": invalid syntax)"},
      {" 1", R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"9223372036854775808", R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999999", R"(strconv.ParseInt: parsing "99999999999999999999999": value out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = cli::ParseInt(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(ParseBool, AcceptsExactlyTheUsualSpellings) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(cli::ParseBool(t).value(), true) << t;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_EQ(cli::ParseBool(f).value(), false) << f;
  // "tRUE" shows that the spellings are a fixed list, not a comparison that ignores case.
  for (const char* bad : {"", "yes", "tRUE", "2"}) {
    auto r = cli::ParseBool(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(), std::string("strconv.ParseBool: parsing \"") + bad + "\": invalid syntax");
  }
}

// The byte is taken as a code point, not as a piece of UTF-8: 0xE9 is printable and comes out as
// the two bytes C3 A9, while 0x85 is a control character and is escaped.
TEST(QuoteRune, QuotesOneByteAsACharacterLiteral) {
  EXPECT_EQ(cli::QuoteRune('x'), "'x'");
  EXPECT_EQ(cli::QuoteRune('\''), "'\\''");
  EXPECT_EQ(cli::QuoteRune('\n'), "'\\n'");
  EXPECT_EQ(cli::QuoteRune(0), "'\\x00'");
  EXPECT_EQ(cli::QuoteRune(0x85), "'\\u0085'");
  EXPECT_EQ(cli::QuoteRune(0xE9), "'\xC3\xA9'");  // é
}

}  // namespace
