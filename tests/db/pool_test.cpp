#include "db/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/tempdir.h"

namespace {

// A bounded pool makes callers wait for a connection; every waiter must get one in the end,
// and Close must release the ones still waiting instead of leaving them blocked for ever.
TEST(Pool, WaitersAreServedAndCloseReleasesThem) {
  testsupport::TempDir dir;
  db::Pool pool(dir / "c.db", 1);

  {
    std::atomic<int> served{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 20; ++i) {
      ts.emplace_back([&] {
        for (int k = 0; k < 50; ++k) {
          auto lease = pool.Acquire();
          ASSERT_TRUE(lease) << lease.error().text();
          ASSERT_TRUE((*lease)->db.Exec("SELECT 1"));
        }
        served.fetch_add(1);
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(served.load(), 20);
  }

  auto held = pool.Acquire();
  ASSERT_TRUE(held);
  std::atomic<bool> done{false};
  std::string text;
  std::thread waiter([&] {
    auto r = pool.Acquire();
    text = r ? "got a connection" : r.error().text();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());  // the only connection is on loan
  ASSERT_TRUE(pool.Close());
  waiter.join();
  EXPECT_EQ(text, "database is closed");
}

// The tests' hook may only shorten the busy timeout, and only when it is a plain small number:
// a typo or a unit must not silently change how long the tool waits for a locked cache.
TEST(Pool, BusyTimeoutHookTakesOnlyASmallPlainNumber) {
  using std::chrono::milliseconds;
  const struct {
    const char* value;
    milliseconds want;
  } cases[] = {
      {nullptr, db::kBusyTimeout},
      {"", db::kBusyTimeout},
      {"1", milliseconds(1)},
      {"200", milliseconds(200)},
      {"0200", milliseconds(200)},
      {"1000", milliseconds(1000)},
      {"1001", db::kBusyTimeout},
      {"60000", db::kBusyTimeout},
      {"99999999999999999999999", db::kBusyTimeout},
      {"0", db::kBusyTimeout},
      {"-5", db::kBusyTimeout},
      {"+5", db::kBusyTimeout},
      {" 5", db::kBusyTimeout},
      {"5 ", db::kBusyTimeout},
      {"5ms", db::kBusyTimeout},
      {"0x10", db::kBusyTimeout},
      {"1e2", db::kBusyTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : std::string("\"") + c.value + "\"");
    EXPECT_EQ(db::BusyTimeoutFrom(c.value).count(), c.want.count());
  }
}

// Every connection the pool hands out, writable or read-only, waits as long as the process's
// busy timeout for another process's lock.
TEST(Pool, ConnectionsUseTheBusyTimeout) {
  testsupport::TempDir dir;
  const std::string path = dir / "c.db";
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "writable");
    db::Pool pool(path, 0, readOnly);
    auto lease = pool.Acquire();
    ASSERT_TRUE(lease) << lease.error().text();
    auto stmt = (*lease)->db.Prepare("PRAGMA busy_timeout");
    ASSERT_TRUE(stmt) << stmt.error().text();
    auto row = stmt->Step();
    ASSERT_TRUE(row && *row);
    auto ms = stmt->Int(0);
    ASSERT_TRUE(ms);
    EXPECT_EQ(*ms, db::BusyTimeout().count());
  }
}

}  // namespace
