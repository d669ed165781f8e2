// Sync runs that pace themselves: a service that asks for a pause, and a bandwidth cap.
#include "e2e/sync_e2e.h"

namespace {

using namespace std::chrono_literals;
using synctest::HasLine;
using synctest::Home;
using synctest::LogLines;
using synctest::Row;
using testsupport::DevServer;
using testsupport::Exists;
using testsupport::TempDir;
using testsupport::WriteFile;
using Clock = std::chrono::steady_clock;

TEST(SyncPacingE2E, ServiceAskingForThreeSecondsGetsThem) {
  Home home;
  DevServer server({"--script", "503", "--retry-after", "3"});
  TempDir dir;
  WriteFile(dir / "a.txt", "alpha");
  auto start = Clock::now();
  auto r = home.Sync(server, dir.path(), {"--json"});
  auto took = Clock::now() - start;
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = LogLines(r.err);
  EXPECT_TRUE(HasLine(lines, "Service asked to retry a.txt after 3s.")) << r.err;
  // The same retry among the JSON lines, before the file's outcome.
  EXPECT_NE(r.out.find(R"({"event":"retry","path":"a.txt","attempt":1,"wait":3.000,"retry_after":3}
{"event":"uploaded","path":"a.txt")"),
            std::string::npos)
      << r.out;
  // The fixed pause would have been one second; the cap is far away.
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 30s);
  EXPECT_EQ(testsupport::ReadFile(synctest::Stored(server, "a.txt")), "alpha");
  auto m = home.OpenCache();
  ASSERT_TRUE(m);
  EXPECT_EQ(Row(*m, dir / "a.txt").Status, db::kUploaded);
}

TEST(SyncPacingE2E, BandwidthCapHoldsALargeUploadToItsRate) {
  Home home;
  DevServer server({"--discard"});
  TempDir dir;
  WriteFile(dir / "big.bin", std::string(16u << 20, 'x'));
  auto start = Clock::now();
  auto r = home.Sync(server, dir.path(), {"--bwlimit", "2M"});
  auto took = Clock::now() - start;
  ASSERT_EQ(r.status, 0) << r.err;
  // 16 MiB at 2 MiB/s, of which at most one second's worth goes out at once: seven seconds
  // at least. The upper bound only says the cap is not far undershot.
  EXPECT_GE(took, 7s);
  EXPECT_LE(took, 10s);
}

TEST(SyncPacingE2E, UnreadableBandwidthCapStopsTheRunBeforeAnythingHappens) {
  struct Case {
    std::string value;
    std::string error;  // "" = accepted
  };
  const std::string kWant = ": want bytes per second as a number with an optional K, M or G suffix, such as 512K or 10M";
  const Case cases[] = {
      {"fast", "Error: invalid --bwlimit \"fast\"" + kWant},
      {"-1M", "Error: invalid --bwlimit \"-1M\"" + kWant},
      {"10MB/s", "Error: invalid --bwlimit \"10MB/s\"" + kWant},
      {"0.5", "Error: invalid --bwlimit \"0.5\": less than one byte per second"},
      {"99999999999G", "Error: invalid --bwlimit \"99999999999G\": too large"},
      {"512K/s", ""},
      {"0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Home home;
    DevServer server;
    TempDir dir;
    WriteFile(dir / "a.txt", "alpha");
    auto r = home.Sync(server, dir.path(), {"--bwlimit=" + c.value});
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(Exists(synctest::Stored(server, "a.txt")));
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.error + "\n");
    EXPECT_FALSE(Exists(home.cachePath()));  // not even the cache was touched
    EXPECT_FALSE(Exists(server.root() + "/" + synctest::kDomain));
  }
}

}  // namespace
