#include "base/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace {

TEST(Log, PrefixAndWholeLinesFromManyThreads) {
  std::mutex mu;
  std::vector<std::string> lines;
  base::SetLogSink([&](std::string_view s) {
    std::lock_guard l(mu);
    lines.emplace_back(s);
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < 100; ++i) base::Logf("thread %d line %d", t, i);
    });
  }
  for (auto& t : ts) t.join();
  base::SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 800u);
  std::regex re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d line \d+\n$)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, re)) << l;
}

}  // namespace
