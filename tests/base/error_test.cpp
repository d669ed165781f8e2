#include "base/error.h"

#include <gtest/gtest.h>

#include "base/sys.h"

namespace {

struct Payload {
  int code;
};

const base::Error kSentinel("file not found in cache");

base::Result<int> failing() { return kSentinel.Wrap("layer one"); }

base::Result<int> passesOn() {
  TRY_ASSIGN(int v, failing());
  return v + 1;
}

base::Result<void> voidPassesOn() {
  TRY(passesOn());
  return base::Ok();
}

TEST(Error, WrapChainsTextAndKeepsIdentityOfTheCause) {
  base::Error e = kSentinel.Wrap("reading").Wrap("opening");
  EXPECT_EQ(e.text(), "opening: reading: file not found in cache");
  EXPECT_TRUE(e.Is(kSentinel));
  EXPECT_FALSE(e.SameAs(kSentinel));
  // Another error with the same text is not the sentinel.
  EXPECT_FALSE(base::Error("file not found in cache").Is(kSentinel));
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "reading: file not found in cache");
}

TEST(Error, CauseInTheMiddleOfTheText) {
  base::Error cause("permission denied");
  base::Error e("cannot write to /x: " + cause.text() + "\nsecond line", cause);
  EXPECT_EQ(e.text(), "cannot write to /x: permission denied\nsecond line");
  EXPECT_TRUE(e.Is(cause));
}

TEST(Error, PayloadFoundThroughTheChain) {
  base::Error p = base::Error::WithPayload("upload rejected with status 404: nope", Payload{404});
  base::Error wrapped = p.Wrap("outer");
  ASSERT_NE(wrapped.As<Payload>(), nullptr);
  EXPECT_EQ(wrapped.As<Payload>()->code, 404);
  EXPECT_EQ(base::Error("plain").As<Payload>(), nullptr);
  EXPECT_EQ(base::ErrnoOf(base::ErrnoError("open /x", 2).Wrap("ctx")), 2);
  EXPECT_EQ(base::ErrnoError("open /x", 2).text(), "open /x: No such file or directory");
}

TEST(Error, TryMacrosPassErrorsUpUnchanged) {
  auto r = voidPassesOn();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kSentinel));
  EXPECT_EQ(r.error().text(), "layer one: file not found in cache");
}

}  // namespace
