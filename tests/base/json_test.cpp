#include "base/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

TEST(Json, StringsAreValidJsonWhateverTheBytes) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases{
      {"plain/name.txt", R"("plain/name.txt")"},
      {"qu\"ote\\back", R"("qu\"ote\\back")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0esc\x1b del\x7f", 13), R"("nul\u0000esc\u001b del\u007f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},     // valid UTF-8 kept as it is
      {"bad\xff.txt", R"("bad\ufffd.txt")"},                            // stray byte
      {"cut\xc3", R"("cut\ufffd")"},                                    // sequence cut short
      {"over\xc0\xaf", R"("over\ufffd\ufffd")"},                        // overlong form
      {"sur\xed\xa0\x80", R"("sur\ufffd\ufffd\ufffd")"},                // surrogate
      {"c1\xc2\x85 sep\xe2\x80\xa8", R"("c1\u0085 sep\u2028")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string got = base::JsonString(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(nlohmann::json::accept(got));
  }
}

TEST(Json, Base64) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\xff\xfe\x00", 3), "//4A"}, {"bad\xff.txt", "YmFk/y50eHQ="},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(base::Base64(in), want);
  }
}

TEST(Json, ObjectMembersInOrderWithRawBytesForInvalidText) {
  base::JsonObject o;
  o.Str("event", "failed")
      .Str("path", "dir/bad\xff.txt")
      .Int("bytes", -5)
      .Bool("permanent", true)
      .Fixed("seconds", 1.23456, 3)
      .Null("none")
      .Raw("list", "[1,2]");
  EXPECT_EQ(o.Text(),
            R"({"event":"failed","path":"dir/bad\ufffd.txt","path_bytes":"ZGlyL2JhZP8udHh0","bytes":-5,)"
            R"("permanent":true,"seconds":1.235,"none":null,"list":[1,2]})");
  auto parsed = nlohmann::json::parse(o.Text());
  EXPECT_EQ(parsed["path_bytes"], "ZGlyL2JhZP8udHh0");
  EXPECT_EQ(base::JsonObject().Text(), "{}");
}

}  // namespace
