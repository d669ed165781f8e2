#pragma once
// The fixture of upload tests: a cache in a temporary folder with the sync module's recorder
// over it, and files queued in it as a sync would queue them. Header only: the tests that use
// it link the cache and the sync module themselves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "base/cancel.h"
#include "db/database.h"
#include "support/tempdir.h"
#include "syncer/recorder.h"

namespace testsupport {

inline constexpr const char* kUploadDomain = "team-archive";

class UploadCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = db::OpenHandle(cachePath());
    ASSERT_TRUE(h) << h.error().text();
    auto m = db::NewManager(std::move(*h));
    ASSERT_TRUE(m) << m.error().text();
    mgr = std::move(*m);
    recorder = std::make_unique<syncer::CacheRecorder>(*mgr, kUploadDomain);
  }
  void TearDown() override {
    if (mgr) (void)mgr->Close();
  }

  std::string cachePath() const { return dir / "cache.db"; }

  // Writes a file under the synced tree and queues it as PENDING; returns its absolute path.
  std::string addFile(const std::string& rel, const std::string& content) {
    std::string abs = dir / ("tree/" + rel);
    WriteFile(abs, content);
    struct stat st {};
    EXPECT_EQ(::stat(abs.c_str(), &st), 0);
    auto r = mgr->AddFile(kUploadDomain, abs, rel, st.st_mtim.tv_sec, st.st_size, db::kPending);
    EXPECT_TRUE(r) << r.error().text();
    return abs;
  }

  db::FileRecord row(const std::string& abs) {
    auto r = mgr->GetFileStatus(kUploadDomain, abs);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : db::FileRecord{};
  }

  TempDir dir;
  std::unique_ptr<db::Manager> mgr;
  std::unique_ptr<syncer::CacheRecorder> recorder;  // the uploads' record, in mgr
  base::Cancel cancel;
};

}  // namespace testsupport
