// Loads a configuration file of many domains (100,000 unless told) the way every command
// does before it starts, and saves it the way login does: the time of each, best of five,
// as wall-clock and as CPU time (the second holds up on a busy machine).
//   build-bench/bench/bench_config_load [DOMAINS]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"

int main(int argc, char** argv) {
  const long domains = argc > 1 ? std::atol(argv[1]) : 100000;
  char dir[] = "/tmp/kelvane-config-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  const std::string path = std::string(dir) + "/config.json";

  config::configManager cfg;
  for (long i = 0; i < domains; ++i) {
    cfg.SetToken("customer_" + std::to_string(i) + "_example_org", "kvt_" + std::to_string(i * 7919) + "_abcdefghijklmnop");
  }
  if (!cfg.WriteConfig(path)) return 1;

  using clock = std::chrono::steady_clock;
  auto cpuMs = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  double bestLoad = 1e9, bestSave = 1e9, bestLoadCpu = 1e9;
  size_t loaded = 0;
  for (int run = 0; run < 5; ++run) {
    const double c0 = cpuMs();
    auto t0 = clock::now();
    auto got = config::LoadConfig(path);
    auto t1 = clock::now();
    bestLoadCpu = std::min(bestLoadCpu, cpuMs() - c0);
    if (!got) {
      std::fprintf(stderr, "%s\n", got.error().text().c_str());
      return 1;
    }
    loaded = got->Tokens.size();
    if (!got->WriteConfig(path)) return 1;
    auto t2 = clock::now();
    bestLoad = std::min(bestLoad, std::chrono::duration<double, std::milli>(t1 - t0).count());
    bestSave = std::min(bestSave, std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::printf("%zu domains: load %.1f ms (CPU %.1f ms), save %.1f ms (best of 5)\n", loaded, bestLoad, bestLoadCpu,
              bestSave);
  ::unlink(path.c_str());
  ::rmdir(dir);
  return 0;
}
