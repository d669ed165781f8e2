// The progress line's text, its speed and time estimates, and the lines it draws.
#include "cmd/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using syncer::FileOutcome;
using cmd::ProgressLine;
using cmd::ProgressState;
using namespace std::chrono_literals;

TEST(ProgressLineText, LayoutUnitsAndEstimates) {
  const int64_t MB = 1 << 20;
  struct Case {
    ProgressState s;
    size_t width;
    std::string want;
  } cases[] = {
      {{1234, 10000, static_cast<int64_t>(56.7 * MB), static_cast<int64_t>(120.3 * MB), 3, 12.3 * MB, 5}, 0,
       "[  1234/10000 files   56.7 MB/120.3 MB   12.3 MB/s   3 failed   ETA 0:05 ]"},
      // Nothing measured yet: no speed, no estimate.
      {{0, 7, 0, 512, 0, 0, std::nullopt}, 0, "[ 0/7 files   0 B/512 B   0 B/s   0 failed   ETA -:-- ]"},
      {{7, 7, 3 * 1024, 3 * 1024, 0, 1536, 0}, 0, "[ 7/7 files   3.0 KB/3.0 KB   1.5 KB/s   0 failed   ETA 0:00 ]"},
      {{5, 100, 1, 2LL << 30, 0, 100, 3 * 3600 + 25 * 60 + 7}, 0,
       "[   5/100 files   1 B/2.0 GB   100 B/s   0 failed   ETA 3:25:07 ]"},
      // A narrow terminal loses whole fields, the least important first, never part of one.
      {{5, 100, 1, 2LL << 30, 0, 100, 754}, 63, "[   5/100 files   1 B/2.0 GB   100 B/s   0 failed   ETA 12:34 ]"},
      {{5, 100, 1, 2LL << 30, 0, 100, 754}, 62, "[   5/100 files   1 B/2.0 GB   100 B/s   0 failed ]"},
      {{5, 100, 1, 2LL << 30, 0, 100, 754}, 50, "[   5/100 files   1 B/2.0 GB   0 failed ]"},
      {{5, 100, 1, 2LL << 30, 0, 100, 754}, 40, "[   5/100 files   0 failed ]"},
      {{5, 100, 1, 2LL << 30, 0, 100, 754}, 27, "[   5/100 files ]"},
      {{5, 100, 1, 2LL << 30, 0, 100, 754}, 16, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(cmd::FormatProgressLine(c.s, c.width), c.want);
  }
  EXPECT_EQ(cmd::FormatEta(754), "12:34");
}

// The fields of a drawn line: between "[ " and " ]", three blanks apart.
std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> out;
  std::string inner = line.substr(2, line.size() - 4);
  for (size_t at = 0;;) {
    size_t next = inner.find("   ", at);
    out.push_back(inner.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) return out;
    at = next + 3;
  }
}

TEST(ProgressLineText, EveryWidthGetsWholeFieldsThatFit) {
  const ProgressState s{664, 3000, 166400, 1258291, 12, 52000.5, 3723};
  const std::string full = cmd::FormatProgressLine(s, 0);
  for (size_t width = 1; width <= full.size() + 2; ++width) {
    SCOPED_TRACE(width);
    const std::string line = cmd::FormatProgressLine(s, width);
    EXPECT_LE(line.size(), width);
    if (line.empty()) continue;
    EXPECT_EQ(line.front(), '[');
    EXPECT_TRUE(line.ends_with(" ]")) << line;
    // Every field shown is one of the full line's, whole.
    const auto fullFields = fieldsOf(full);
    for (const auto& field : fieldsOf(line)) {
      EXPECT_NE(std::find(fullFields.begin(), fullFields.end(), field), fullFields.end()) << field;
    }
  }
}

TEST(RateMeter, SpeedOverTheRecentWindow) {
  cmd::RateMeter m(10s);
  auto t0 = cmd::RateMeter::Clock::time_point{};
  m.Add(t0, 0);
  EXPECT_EQ(m.PerSecond(), 0);
  m.Add(t0 + 200ms, 1000);
  EXPECT_EQ(m.PerSecond(), 0);  // too short a span to tell
  m.Add(t0 + 2s, 4000);
  EXPECT_DOUBLE_EQ(m.PerSecond(), 2000);
  // A fast start falls out of the window: the speed is that of the last ten seconds.
  m.Add(t0 + 20s, 4000 + 18 * 100);
  m.Add(t0 + 21s, 4000 + 19 * 100);
  EXPECT_DOUBLE_EQ(m.PerSecond(), 100);
}

// A progress line without its own thread: the test draws by asking for the state.
class ProgressLineTest : public ::testing::Test {
 protected:
  ProgressLine::Screen screen() {
    return {[this](const std::string& l) { drawn.push_back(l); }, [this] { drawn.push_back("<kept>"); },
            [] { return size_t{0}; }};
  }
  std::vector<std::string> drawn;
};

TEST_F(ProgressLineTest, BytesMoveWhileSentAndTheLastFileDrawsTheFinalLineOnce) {
  ProgressLine p(screen(), 0ms);
  p.Queued(3, 3000);
  auto now = ProgressLine::Clock::now();
  p.Sent(400);  // a first attempt of file a
  EXPECT_EQ(p.State(now).BytesDone, 400);
  p.Sent(-400);  // ...starts over
  p.Sent(1000);
  p.Sent(-1000);  // the uploader's share is handed back when the file ends
  p.Finished(FileOutcome{"a", 1000, 2, std::nullopt, false});
  p.Sent(500);
  ProgressState s = p.State(now + 1s);
  EXPECT_EQ(s.FilesDone, 1);
  EXPECT_EQ(s.BytesDone, 1500);
  EXPECT_EQ(s.Failed, 0);
  EXPECT_NEAR(s.BytesPerSecond, 1500, 1);
  ASSERT_TRUE(s.EtaSeconds);
  EXPECT_EQ(*s.EtaSeconds, 1);
  p.Sent(-500);
  p.Finished(FileOutcome{"b", 1000, 1, base::Error("boom"), true});
  EXPECT_TRUE(drawn.empty());
  p.Finished(FileOutcome{"c", 1000, 1, std::nullopt, false});
  ASSERT_EQ(drawn.size(), 2u);
  EXPECT_EQ(drawn[0].substr(0, 28), "[ 3/3 files   2.9 KB/2.9 KB ");
  EXPECT_NE(drawn[0].find("   1 failed   ETA 0:00 ]"), std::string::npos) << drawn[0];
  EXPECT_EQ(drawn[1], "<kept>");
  p.UploadsEnded();  // the dispatch's own end adds nothing
  EXPECT_EQ(drawn.size(), 2u);
}

TEST_F(ProgressLineTest, EndOfUploadsDrawsTheFinalLineWhenFilesWereNotAllStarted) {
  ProgressLine p(screen(), 0ms);
  p.Queued(2, 10);
  p.Finished(FileOutcome{"a", 5, 1, std::nullopt, false});
  p.UploadsEnded();
  ASSERT_EQ(drawn.size(), 2u);
  EXPECT_EQ(drawn[0].substr(0, 24), "[ 1/2 files   5 B/10 B  ");
  EXPECT_EQ(drawn[1], "<kept>");
}

TEST_F(ProgressLineTest, RedrawsOnItsOwnWhileFilesAreSent) {
  std::mutex mu;
  std::vector<std::string> seen;
  ProgressLine p({[&](const std::string& l) {
                    std::lock_guard lock(mu);
                    seen.push_back(l);
                  },
                  [] {}, [] { return size_t{0}; }},
                 10ms);
  p.Queued(1, 100);
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (seen.size() >= 3) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  p.Finished(FileOutcome{"a", 100, 1, std::nullopt, false});
  std::lock_guard lock(mu);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front().substr(0, 18), "[ 0/1 files   0 B/");
  EXPECT_EQ(seen.back().substr(0, 18), "[ 1/1 files   100 ");
}

}  // namespace

// The watch's line keeps whole fields, the counts of what waits and what goes first.
TEST(WatchLineText, EveryWidthGetsWholeFieldsThatFit) {
  const cmd::WatchLineState s{1234, 3, 2, 45, 1};
  const std::string full = "[ watching 1234 folders   3 pending   2 uploading   45 uploaded   1 failed ]";
  EXPECT_EQ(cmd::FormatWatchLine(s, 0), full);
  EXPECT_EQ(cmd::FormatWatchLine(s, full.size()), full);
  EXPECT_EQ(cmd::FormatWatchLine(s, full.size() - 1), "[ watching 1234 folders   3 pending   2 uploading   45 uploaded ]");
  EXPECT_EQ(cmd::FormatWatchLine(s, 40), "[ watching 1234 folders   3 pending ]");
  EXPECT_EQ(cmd::FormatWatchLine(s, 25), "[ watching 1234 folders ]");
  EXPECT_EQ(cmd::FormatWatchLine(s, 10), "");
}
