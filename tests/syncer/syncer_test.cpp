// The sync module over a scripted transport and a real cache: which files a run sends, what
// each leaves in the cache, and what it tells its observer, with no socket involved.
#include "syncer/syncer.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "db/database.h"
#include "support/fake_transport.h"
#include "support/upload_cache.h"

namespace {

using testsupport::FakeAnswer;
using testsupport::FakeService;
using testsupport::kUploadDomain;

// What the run told its observer.
class Recorded final : public syncer::SyncObserver {
 public:
  void Queued(int64_t files, int64_t bytes) override {
    queuedFiles = files;
    queuedBytes = bytes;
  }
  void Finished(const syncer::FileOutcome& e) override {
    std::lock_guard l(mu);
    outcomes[e.Path] = e.Err ? e.Err->text() : "ok";
  }
  std::mutex mu;
  int64_t queuedFiles = -1, queuedBytes = -1;
  std::map<std::string, std::string> outcomes;
};

using SyncerRun = testsupport::UploadCacheTest;

TEST_F(SyncerRun, SendsWhatIsNewOrUnfinishedAndRecordsEachOutcome) {
  const std::string tree = dir / "tree";
  testsupport::WriteFile(tree + "/a.txt", "aaaa");
  testsupport::WriteFile(tree + "/sub/b.txt", "bb");
  testsupport::WriteFile(tree + "/c.txt", "c");

  syncer::Options o;
  o.Directory = tree;
  o.Domain = kUploadDomain;
  o.Token = "tok-123456";
  o.UploadURL = "https://upload.example.test/v1/upload";
  o.Concurrency = 1;  // files go in scan order, so the script's answers meet known files
  FakeService service;
  o.Transports = service.Factory();

  // Scan order: a.txt, c.txt, sub/b.txt. c.txt is refused for good.
  service.Push({.code = 201});
  service.Push({.code = 409, .body = "exists"});
  service.Push({.code = 503, .retryAfter = "0"});
  service.Push({.code = 201});
  Recorded events;
  syncer::SyncSummary sum;
  auto r = syncer::Run(o, *mgr, events, sum);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "1 files failed to upload. Check logs for details");
  EXPECT_EQ(sum.Found, 3);
  EXPECT_EQ(sum.Queued, 3);
  EXPECT_EQ(events.queuedFiles, 3);
  EXPECT_EQ(events.queuedBytes, 7);
  EXPECT_EQ(events.outcomes["a.txt"], "ok");
  EXPECT_EQ(events.outcomes["sub/b.txt"], "ok");
  EXPECT_EQ(events.outcomes["c.txt"].rfind("upload rejected with status 409", 0), 0u) << events.outcomes["c.txt"];
  auto status = [&](const std::string& rel) {
    auto row = mgr->GetFileStatus(kUploadDomain, tree + "/" + rel);
    return row ? row->Status : row.error().text();
  };
  EXPECT_EQ(status("a.txt"), db::kUploaded);
  EXPECT_EQ(status("sub/b.txt"), db::kUploaded);
  EXPECT_EQ(status("c.txt"), db::kFailed);
  auto seen = service.Seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_NE(seen[3].url.find("alias=sub%2Fb.txt"), std::string::npos) << seen[3].url;

  // The next run sends only the failed file; the uploaded ones are unchanged.
  FakeService again;
  o.Transports = again.Factory();
  Recorded events2;
  syncer::SyncSummary sum2;
  ASSERT_TRUE(syncer::Run(o, *mgr, events2, sum2));
  EXPECT_EQ(sum2.Unchanged, 2);
  EXPECT_EQ(sum2.Queued, 1);
  ASSERT_EQ(again.Seen().size(), 1u);
  EXPECT_NE(again.Seen()[0].url.find("alias=c.txt"), std::string::npos);
  EXPECT_EQ(status("c.txt"), db::kUploaded);
  ASSERT_TRUE(mgr->Close());
}

}  // namespace
