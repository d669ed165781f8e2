// How long the uploader waits between attempts when the service says how long, and how a
// 429 on one file holds back the others; over the real HTTP transport against a scripted
// loopback server, with a real cache and the pause unit shortened.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <regex>
#include <thread>

#include "base/log.h"
#include "db/database.h"
#include "support/upload_cache.h"
#include "support/http_env.h"
#include "support/scripted_server.h"
#include "support/scoped.h"
#include "support/tempdir.h"
#include "uploader/uploader.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Reply;
using testsupport::ScriptedAnswer;
using testsupport::LogCapture;
using Clock = std::chrono::steady_clock;

constexpr const char* kDomain = testsupport::kUploadDomain;

ScriptedAnswer busy(int code, const std::string& retryAfter) {
  ScriptedAnswer a = code == 429 ? Reply(429, "Too Many Requests", "slow down") : Reply(503, "Service Unavailable", "busy");
  if (!retryAfter.empty()) a.headers.push_back("Retry-After: " + retryAfter);
  return a;
}

// An HTTP date `ahead` from now.
std::string httpDate(std::chrono::seconds ahead) {
  std::time_t t = std::time(nullptr) + ahead.count();
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

class PacingTest : public testsupport::UploadCacheTest {
 protected:
  std::string addFile(const std::string& rel) { return UploadCacheTest::addFile(rel, rel); }

  std::unique_ptr<uploader::Uploader> make(std::chrono::milliseconds unit) {
    auto up = uploader::NewUploaderWithURL(srv.URL("/v1/upload"), kDomain, "tok", recorder.get(), 10s);
    up->setPauseUnit(unit);
    return up;
  }

  testsupport::ScriptedServer srv;
};

// With a pause unit of 5 ms a second asked for is 5 ms of waiting.
TEST_F(PacingTest, RetryAfterSetsThePauseUpToTheCapAndIsToldOnce) {
  constexpr auto kUnit = 5ms;
  struct Case {
    std::string name;
    std::vector<ScriptedAnswer> answers;  // then success
    std::string told;                     // regex of "<file> after <asked>s" as told; "" = none
    std::chrono::milliseconds atLeast;
  };
  const Case cases[] = {
      // Two waits of 30 units, told once.
      {"seconds", {busy(503, "30"), busy(503, "30")}, R"(f\d\.txt after 30s)", 2 * 30 * kUnit},
      {"date", {busy(503, httpDate(30s))}, R"(f\d\.txt after (29|30)s)", 29 * kUnit},
      {"capped", {busy(429, "86400")}, R"(f\d\.txt after 120s)", 120 * kUnit},
      // Unreadable or absent: the fixed pauses of one and two units.
      {"garbage", {busy(503, "soon"), busy(503, "in a while")}, "", 3 * kUnit},
      {"none", {busy(503, "")}, "", 1 * kUnit},
      {"past date", {busy(503, httpDate(-3600s))}, R"(f\d\.txt after 0s)", 0ms},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const std::string rel = "f" + std::to_string(n++) + ".txt";
    std::string abs = addFile(rel);
    srv.Push(c.answers);
    auto up = make(kUnit);
    // Every retry is told with its pause; the first the service asked for is marked so.
    std::vector<std::string> told;
    int retries = 0;
    uploader::Progress progress;
    progress.Retrying = [&](int attempt, std::chrono::milliseconds wait, std::optional<std::chrono::seconds> asked,
                            bool first) {
      EXPECT_EQ(attempt, ++retries);
      if (asked) {
        EXPECT_EQ(wait, asked->count() * kUnit);
      }
      EXPECT_TRUE(!first || asked);
      if (first) told.push_back(rel + " after " + std::to_string(asked->count()) + "s");
    };
    auto start = Clock::now();
    auto r = up->UploadFile(cancel, abs, rel, 6, &progress);
    auto took = Clock::now() - start;
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(retries, static_cast<int>(c.answers.size()));
    // The uploader itself writes no line: its caller tells what it is told.
    EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
    if (c.told.empty()) {
      EXPECT_TRUE(told.empty()) << (told.empty() ? "" : told[0]);
    } else {
      ASSERT_EQ(told.size(), 1u);
      EXPECT_TRUE(std::regex_search(told[0], std::regex(c.told))) << told[0];
    }
  }
}

TEST_F(PacingTest, ATooManyRequestsAnswerHoldsBackEveryUpload) {
  // The first file is told to wait 60 units (600 ms); a second file whose upload starts
  // meanwhile waits as well, while after a 503 it goes ahead at once.
  constexpr auto kUnit = 10ms;
  for (int code : {429, 503}) {
    SCOPED_TRACE(code);
    std::string a = addFile("a" + std::to_string(code) + ".txt");
    std::string b = addFile("b" + std::to_string(code) + ".txt");
    srv.Push(busy(code, "60"));
    auto up = make(kUnit);
    // The retry is told once the hold (if any) is in force.
    std::atomic<bool> told{false};
    uploader::Progress progress;
    progress.Retrying = [&](int, std::chrono::milliseconds, std::optional<std::chrono::seconds>, bool) {
      told.store(true);
    };
    std::thread first([&] { EXPECT_TRUE(up->UploadFile(cancel, a, "a.txt", 5, &progress)); });
    while (!told.load()) std::this_thread::sleep_for(1ms);
    auto start = Clock::now();
    auto r = up->UploadFile(cancel, b, "b.txt", 5);
    auto took = Clock::now() - start;
    first.join();
    ASSERT_TRUE(r) << r.error().text();
    if (code == 429) {
      EXPECT_GE(took, 400ms);
    } else {
      EXPECT_LT(took, 400ms);
    }
  }
}

TEST_F(PacingTest, CancellationEndsTheServicesPause) {
  std::string abs = addFile("a.txt");
  srv.SetDefault(busy(429, "100"));
  auto up = make(1s);
  std::thread firer([&] {
    while (srv.Requests().empty()) std::this_thread::sleep_for(5ms);
    cancel.Fire();
  });
  auto start = Clock::now();
  auto r = up->UploadFile(cancel, abs, "a.txt", 5);
  firer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(base::Cancel::Err()));
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_EQ(srv.Requests().size(), 1u);
}

}  // namespace
