// The pieces that pace a run: Retry-After values, bandwidth rates, the shared token bucket
// and the run-wide hold after a 429.
#include "uploader/pacing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 2026-12-15 12:00:00.300 UTC: a fraction of a second, so that rounding shows.
std::chrono::system_clock::time_point testNow() {
  return std::chrono::system_clock::from_time_t(1797336000) + 300ms;
}

TEST(ParseRetryAfter, SecondsAndTheThreeDateForms) {
  struct Case {
    std::string value;
    std::optional<int64_t> want;  // seconds; nullopt = cannot be read
  };
  const Case cases[] = {
      {"3", 3},
      {"0", 0},
      {" 120\t", 120},
      {"86400", 86400},  // read as asked: capping is the caller's
      {"0003", 3},
      // The date forms, 4.7 s ahead of now: the wait runs to the named second.
      {"Tue, 15 Dec 2026 12:00:05 GMT", 5},
      {"Tuesday, 15-Dec-26 12:00:05 GMT", 5},
      {"Tue Dec 15 12:00:05 2026", 5},
      {"Tue, 15 Dec 2026 12:02:00 GMT", 120},
      {"Tue, 15 Dec 2026 12:00:00 GMT", 0},  // the current second, already begun
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0},  // long past: go ahead now
      {"Sun Nov  6 08:49:37 1994", 0},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 0},
      {"Thu, 31 Dec 2026 23:59:60 GMT", 1425600},  // a leap second is the next minute's start
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"-1", std::nullopt},
      {"3.5", std::nullopt},
      {"3s", std::nullopt},
      {"+3", std::nullopt},
      {"Tue, 15 Dec 2026 12:00:05 UTC", std::nullopt},
      {"Tue, 15 Dec 2026 24:00:05 GMT", std::nullopt},
      {"Mon, 30 Feb 2026 12:00:05 GMT", std::nullopt},
      {"Tue, 15 Dez 2026 12:00:05 GMT", std::nullopt},
      {"Tue, 15 Dec 26 12:00:05 GMT", std::nullopt},
      {"Tue,  15 Dec 2026 12:00:05 GMT", std::nullopt},
      {"Tue, 15 Dec 2026 12:00 GMT", std::nullopt},
      {"2026-12-15T12:00:05Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.value + "\"");
    auto got = uploader::ParseRetryAfter(c.value, testNow());
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.want);
    }
  }
}

TEST(ParseRetryAfter, HugeValuesStayFarAboveTheCapWithoutOverflow) {
  for (std::string v : {"99999999999999999999999999", "Fri, 31 Dec 9999 23:59:59 GMT"}) {
    SCOPED_TRACE(v);
    auto got = uploader::ParseRetryAfter(v, testNow());
    ASSERT_TRUE(got);
    EXPECT_GT(*got, uploader::kMaxRetryAfter);
    EXPECT_GT(std::chrono::duration_cast<std::chrono::milliseconds>(*got).count(), 0);
  }
}

TEST(ParseRate, SuffixesAndRefusals) {
  struct Case {
    std::string text;
    int64_t want;         // when err is empty
    std::string err;
  };
  const std::string kWant = "want bytes per second as a number with an optional K, M or G suffix, such as 512K or 10M";
  const Case cases[] = {
      {"", 0, ""},
      {"0", 0, ""},
      {"0K/s", 0, ""},
      {"2048", 2048, ""},
      {"512K/s", 512 * 1024, ""},
      {"512k", 512 * 1024, ""},
      {"10M", 10 * 1024 * 1024, ""},
      {"2m/s", 2 * 1024 * 1024, ""},
      {"1G", int64_t{1} << 30, ""},
      {"1.5M", 3 * 512 * 1024, ""},
      {"100/s", 100, ""},
      {"fast", 0, kWant},
      {"-1M", 0, kWant},
      {"10MB", 0, kWant},
      {"10 M", 0, kWant},
      {"M", 0, kWant},
      {"/s", 0, kWant},
      {"1.", 0, kWant},
      {".5K", 512, ""},
      {"1e6", 0, kWant},
      {"10M/h", 0, kWant},
      {"0.1", 0, "less than one byte per second"},
      {"99999999999G", 0, "too large"},
      {"9999999999999999999999", 0, "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    auto got = uploader::ParseRate(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
}

TEST(RateLimiter, OneSecondOfBurstThenTakersQueueInOrder) {
  uploader::RateLimiter lim(1000);
  const auto t0 = Clock::now();
  EXPECT_EQ(lim.reserve(1000, t0), 0ns);     // a full bucket: one second's worth at once
  EXPECT_EQ(lim.reserve(500, t0), 500ms);    // then each waits for its bytes...
  EXPECT_EQ(lim.reserve(500, t0), 1000ms);   // ...behind those booked before it
  EXPECT_EQ(lim.reserve(250, t0 + 1s), 250ms);
  // A long idle spell refills the bucket to one second's worth, never more.
  EXPECT_EQ(lim.reserve(1000, t0 + 60s), 0ns);
  EXPECT_EQ(lim.reserve(100, t0 + 60s), 100ms);
  // A clock that seems to step back (another thread's earlier reading) refills nothing.
  EXPECT_EQ(lim.reserve(100, t0 + 59s), 200ms);
}

TEST(RateLimiter, ManyTakersTogetherStayWithinTheRate) {
  // Four takers booking as soon as their last wait is over: over any stretch of the
  // simulation, the bytes handed out never exceed the rate plus the one-second burst.
  const int64_t rate = 64 * 1024;
  uploader::RateLimiter lim(rate);
  const auto t0 = Clock::now();
  std::vector<Clock::time_point> ready(4, t0);
  int64_t booked = 0;
  Clock::time_point last = t0;
  for (int i = 0; i < 4000; ++i) {
    size_t who = static_cast<size_t>(i) % ready.size();
    size_t n = lim.MaxChunk() + static_cast<size_t>(i % 7);
    auto wait = lim.reserve(n, ready[who]);
    ready[who] += wait;
    last = std::max(last, ready[who]);
    booked += static_cast<int64_t>(n);
  }
  double secs = std::chrono::duration<double>(last - t0).count();
  EXPECT_LE(static_cast<double>(booked), rate * secs + rate + 1);
  EXPECT_GE(static_cast<double>(booked), rate * secs);  // and the cap is not undershot either
}

TEST(RateLimiter, TakeWaitsForItsTurnAndStopsOnCancel) {
  // 1 MiB/s shared by four threads sending 1.5 MiB: the first MiB is the burst, the rest
  // needs half a second at least.
  uploader::RateLimiter lim(1 << 20);
  base::Cancel cancel;
  const size_t perThread = 384 * 1024;
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (size_t sent = 0; sent < perThread; sent += lim.MaxChunk()) {
        EXPECT_TRUE(lim.Take(std::min(lim.MaxChunk(), perThread - sent), cancel));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(Clock::now() - start, 490ms);

  // Deep in debt (about an hour's worth): a cancellation ends the wait.
  (void)lim.reserve(3600u << 20, Clock::now());
  std::thread firer([&] {
    std::this_thread::sleep_for(20ms);
    cancel.Fire();
  });
  EXPECT_FALSE(lim.Take(1, cancel));
  firer.join();
}

TEST(PauseGate, HoldsEveryWaiterUntilTheLatestEnd) {
  uploader::PauseGate gate;
  base::Cancel cancel;
  EXPECT_TRUE(gate.Wait(cancel));  // no hold: through at once

  auto start = Clock::now();
  gate.Hold(150ms);
  gate.Hold(10ms);  // a shorter hold does not cut the longer one
  std::atomic<int> through{0};
  std::vector<std::thread> waiters;
  std::vector<Clock::duration> took(3);
  for (size_t i = 0; i < took.size(); ++i) {
    waiters.emplace_back([&, i] {
      EXPECT_TRUE(gate.Wait(cancel));
      took[i] = Clock::now() - start;
      ++through;
    });
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(through.load(), 0);
  gate.Hold(250ms);  // extended while they wait: they wait for the new end
  for (auto& w : waiters) w.join();
  for (auto d : took) EXPECT_GE(d, 300ms);
}

TEST(PauseGate, CancellationEndsTheWait) {
  uploader::PauseGate gate;
  base::Cancel cancel;
  gate.Hold(1h);
  std::thread firer([&] {
    std::this_thread::sleep_for(20ms);
    cancel.Fire();
  });
  EXPECT_FALSE(gate.Wait(cancel));
  firer.join();
  EXPECT_FALSE(gate.Wait(cancel));  // already fired: no wait at all
}

}  // namespace
