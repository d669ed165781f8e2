#include "db/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

}  // namespace
