// Throughput and latency of the upload cache under concurrent callers, as a sync run uses it:
// rows added by the scan, looked up, then status updates from many upload threads at once.
//
//   bench_cache_bench [threads]      (default 10; a release build gives the meaningful numbers)
//
// Runs on a fresh cache file in a temporary folder, removed afterwards.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"

namespace {

using Clock = std::chrono::steady_clock;

struct PhaseResult {
  double seconds = 0;
  std::vector<double> latenciesUs;  // one per operation
  int64_t errors = 0;
  std::string firstError;
};

// Runs `total` operations split evenly over `threads` threads that start together; op(t, i)
// performs the i-th operation of thread t.
PhaseResult runPhase(int threads, int64_t total, const std::function<base::Result<void>(int, int64_t)>& op) {
  PhaseResult res;
  int64_t perThread = total / threads;
  std::vector<std::vector<double>> lat(threads);
  std::atomic<int64_t> errors{0};
  std::string firstError;
  std::atomic_flag errorTaken;
  std::latch start(threads + 1);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      lat[t].reserve(static_cast<size_t>(perThread));
      start.arrive_and_wait();
      for (int64_t i = 0; i < perThread; ++i) {
        auto t0 = Clock::now();
        base::Result<void> r = op(t, i);
        lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!r) {
          errors.fetch_add(1);
          if (!errorTaken.test_and_set()) firstError = r.error().text();
        }
      }
    });
  }
  auto begin = Clock::now();
  start.arrive_and_wait();
  for (auto& th : pool) th.join();
  res.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  for (auto& l : lat) res.latenciesUs.insert(res.latenciesUs.end(), l.begin(), l.end());
  res.errors = errors.load();
  res.firstError = firstError;
  return res;
}

void report(const char* name, PhaseResult& r) {
  auto& l = r.latenciesUs;
  std::sort(l.begin(), l.end());
  double sum = 0;
  for (double v : l) sum += v;
  auto pct = [&](double p) { return l.empty() ? 0.0 : l[std::min(l.size() - 1, static_cast<size_t>(p * static_cast<double>(l.size())))]; };
  // "per op" is wall time divided by operations (what a run of that many files costs);
  // "latency" is how long one call took from its caller's view, queueing included.
  std::printf("%-17s %7zu ops %7.2f s %8.0f ops/s %7.1f us/op | latency avg %8.1f p50 %7.1f p99 %8.1f max %9.1f us",
              name, l.size(), r.seconds, static_cast<double>(l.size()) / r.seconds, r.seconds * 1e6 / static_cast<double>(l.size()),
              l.empty() ? 0.0 : sum / static_cast<double>(l.size()), pct(0.50), pct(0.99), l.empty() ? 0.0 : l.back());
  std::printf(" | errors %lld\n", static_cast<long long>(r.errors));
  if (r.errors > 0) std::printf("  first error: %s\n", r.firstError.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int threads = argc > 1 ? std::atoi(argv[1]) : 10;
  if (threads < 1) threads = 1;
  constexpr int64_t kFiles = 100000;

  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kelvane-cache-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  int status = 0;
  {
    auto h = db::OpenHandle(dir + "/bench.cache");
    base::Result<std::unique_ptr<db::Manager>> opened =
        h ? db::NewManager(std::move(*h)) : base::Result<std::unique_ptr<db::Manager>>(h.error());
    if (!opened) {
      std::fprintf(stderr, "opening the cache: %s\n", opened.error().text().c_str());
      std::filesystem::remove_all(dir);
      return 1;
    }
    db::Manager& m = **opened;
    int64_t perThread = kFiles / threads;
    auto rel = [](int t, int64_t i) {
      return "t" + std::to_string(t) + "/dir" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".bin";
    };
    auto abs = [&](int t, int64_t i) { return "/home/user/data/" + rel(t, i); };

    std::printf("cache bench: %d threads, %s\n", threads, dir.c_str());
    PhaseResult add = runPhase(threads, kFiles, [&](int t, int64_t i) {
      return m.AddFile("bench.example", abs(t, i), rel(t, i), 1700000000 + i, 1000 + i, db::kPending);
    });
    report("AddFile", add);
    PhaseResult get = runPhase(threads, kFiles, [&](int t, int64_t i) -> base::Result<void> {
      TRY(m.GetFileStatus("bench.example", abs(t, i)));
      return base::Ok();
    });
    report("GetFileStatus", get);
    PhaseResult upd = runPhase(threads, 2 * kFiles, [&](int t, int64_t i) {
      int64_t f = i % perThread;
      bool first = i < perThread;
      return m.UpdateFileStatus("bench.example", abs(t, f), first ? db::kUploading : db::kFailed, 1700000000 + f,
                                1000 + f, first ? "" : "upload rejected with status 500: oops");
    });
    report("UpdateFileStatus", upd);
    if (add.errors + get.errors + upd.errors > 0) status = 1;
    (void)m.Close();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
