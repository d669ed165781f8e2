// A large scan's cache rows are read in one pass in the order of their paths rather than one
// look-up per file. The pass must pair every file with its own row: also where the walk's order
// is not the paths' byte order (names with a space, a dash or a dot sort before "/"), where the
// range holds rows of files the scan did not find, and where another domain holds rows for the
// same paths.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "db/database.h"
#include "support/fake_transport.h"
#include "support/rawdb.h"
#include "support/upload_cache.h"
#include "syncer/syncer.h"
#include "uploader/uploader.h"

namespace {

using testsupport::FakeService;
using testsupport::kUploadDomain;

class Decisions final : public syncer::SyncObserver {
 public:
  void Decided(const syncer::FileDecision& e) override { told[e.Path] = {e.Fate, e.Status}; }
  void Problem(const syncer::FileProblem& e) override { problems[e.Path] = e.What; }
  std::map<std::string, syncer::FileProblem::Kind> problems;
  void Replacing(const std::string& path) override {
    std::lock_guard l(mu);
    replaced.insert(path);
  }
  std::map<std::string, std::pair<syncer::FileFate, std::string>> told;
  std::mutex mu;
  std::set<std::string> replaced;
};

class QueueRead : public testsupport::UploadCacheTest {
 protected:
  // Folders whose names sort around "/": the walk takes "a" first, the byte order of whole
  // paths puts it after "a b", "a-b" and "a.b".
  static constexpr const char* kFolders[] = {"a", "a b", "a-b", "a.b", "ab"};
  static constexpr int kPerFolder = 240;  // 1,200 files: well above the pass's threshold

  void SetUp() override {
    UploadCacheTest::SetUp();
    tree = dir / "tree";
    for (const char* folder : kFolders) {
      for (int i = 0; i < kPerFolder; ++i) {
        testsupport::WriteFile(tree + "/" + folder + base::Sprintf("/f%03d", i), std::string(1 + i % 5, 'x'));
      }
    }
    o.Directory = tree;
    o.Domain = kUploadDomain;
    o.Token = "tok-123456";
    o.UploadURL = "https://upload.example.test/v1/upload";
    o.Concurrency = 4;
    auto scan = syncer::Scan(o);
    ASSERT_TRUE(scan) << scan.error().text();
    files = std::move(scan->Files);
    ASSERT_EQ(files.size(), std::size(kFolders) * kPerFolder);

    // Rows in every state, by position in the walk.
    for (size_t i = 0; i < files.size(); ++i) {
      const walker::FileInfo& f = files[i];
      const std::string rel = f.Path.substr(tree.size() + 1);
      const int64_t ns = f.ModTime * 1000000000LL + f.ModTimeNsec;
      auto add = [&](const std::string& status, int64_t size) {
        auto r = mgr->AddFile(kUploadDomain, f.Path, rel, f.ModTime, size, status, ns);
        ASSERT_TRUE(r) << r.error().text();
      };
      auto set = [&](const std::string& status, const std::string& err, bool maybeStored) {
        auto r = mgr->UpdateFileStatus(kUploadDomain, f.Path, status, f.ModTime, f.Size, err, ns, maybeStored);
        ASSERT_TRUE(r) << r.error().text();
      };
      switch (i % 8) {
        case 0: break;  // no row: new
        case 1: add(db::kUploaded, f.Size); break;
        case 2: add(db::kUploaded, f.Size + 1); break;  // changed size
        case 3: add(db::kUploading, f.Size); break;
        case 4:
          add(db::kPending, f.Size);
          set(db::kPending, uploader::kInterrupted, false);
          break;
        case 5:
          add(db::kUploaded, f.Size);
          set(db::kUploaded, "", true);  // read racily clean: sent again, replacing
          break;
        case 6:
          add(db::kFailed, f.Size);
          set(db::kFailed, "status 500 Internal Server Error: ", false);
          break;
        case 7: add(db::kPending, f.Size); break;
      }
      // Another domain's row for every path: uploaded and unchanged there.
      auto other = mgr->AddFile("other-domain", f.Path, rel, f.ModTime, f.Size, db::kUploaded, ns);
      ASSERT_TRUE(other) << other.error().text();
    }
    // Rows of files that are gone, inside the range of the scanned paths and at its ends.
    for (const char* gone : {"/a b/e000", "/a-b/zzz", "/a.b/f000x", "/a/f000 ", "/ab/f239z"}) {
      auto r = mgr->AddFile(kUploadDomain, tree + gone, std::string(gone + 1), 1, 1, db::kUploaded, 1000000000);
      ASSERT_TRUE(r) << r.error().text();
    }
  }

  // What a look-up of the file's own row decides, and whether the file's upload would
  // replace a copy the service may hold.
  struct expected {
    syncer::FileFate fate;
    std::string status;
    bool maybeStored;
  };
  expected lookedUp(const walker::FileInfo& f) {
    auto row = mgr->GetFileStatus(kUploadDomain, f.Path);
    const db::FileRecord* r = row ? &*row : nullptr;
    syncer::FileFate fate = syncer::DecideFile(r, f.ModTime, f.Size, false, f.ModTime * 1000000000LL + f.ModTimeNsec);
    bool stored = false;
    if (fate == syncer::FileFate::Changed) stored = r->MaybeStored;
    if (fate == syncer::FileFate::Unfinished) {
      stored = r->Status == db::kUploading || r->LastError == uploader::kInterrupted || r->MaybeStored;
    }
    return {fate, r ? r->Status : std::string(), stored};
  }

  std::string tree;
  syncer::Options o;
  std::vector<walker::FileInfo> files;
};

TEST_F(QueueRead, OnePassDecidesEveryFileAsALookUpOfItsOwnRow) {
  // The look-ups first: the dry run writes nothing, and neither do they.
  std::map<std::string, expected> want;
  std::map<syncer::FileFate, int> fates;
  for (const auto& f : files) {
    expected e = lookedUp(f);
    ++fates[e.fate];
    want.emplace(f.Path.substr(tree.size() + 1), e);
  }
  // Every kind of decision is among them, so the comparison below is not a trivial one.
  EXPECT_GT(fates[syncer::FileFate::New], 100);
  EXPECT_GT(fates[syncer::FileFate::Unchanged], 100);
  EXPECT_GT(fates[syncer::FileFate::Changed], 200);
  EXPECT_GT(fates[syncer::FileFate::Unfinished], 400);

  Decisions told;
  syncer::SyncSummary sum;
  auto r = syncer::Preview(o, mgr.get(), files, told, sum);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(told.told.size(), want.size());
  for (const auto& [rel, e] : want) {
    SCOPED_TRACE(rel);
    auto it = told.told.find(rel);
    ASSERT_NE(it, told.told.end());
    EXPECT_EQ(it->second.first, e.fate);
    EXPECT_EQ(it->second.second, e.status);
  }
}

TEST_F(QueueRead, OnePassCarriesWhatAnEarlierSendMayHaveLeftOnTheService) {
  std::set<std::string> mayBeStored;
  size_t queued = 0;
  for (const auto& f : files) {
    expected e = lookedUp(f);
    if (e.fate != syncer::FileFate::Unchanged) ++queued;
    if (e.maybeStored) mayBeStored.insert(f.Path.substr(tree.size() + 1));
  }
  ASSERT_GT(mayBeStored.size(), 300u);

  // Every send meets a copy already there: a file that may have been stored by an earlier
  // send replaces it (and meets the conflict again), any other fails at once.
  FakeService service;
  for (size_t i = 0; i < 2 * queued; ++i) service.Push({.code = 409, .body = "exists"});
  o.Transports = service.Factory();
  Decisions told;
  syncer::SyncSummary sum;
  (void)syncer::Carry(o, *mgr, files, told, sum);
  EXPECT_EQ(told.replaced, mayBeStored);
}

TEST_F(QueueRead, ARowThatCannotBeReadCostsOnlyItsOwnFile) {
  // A size that is no number: the pass cannot read this row, and the files are looked up one
  // by one instead, which tells the problem for that file alone.
  const walker::FileInfo& bad = files[17];  // an unchanged file's row
  const std::string badRel = bad.Path.substr(tree.size() + 1);
  ASSERT_EQ(lookedUp(bad).fate, syncer::FileFate::Unchanged);
  {
    testsupport::RawDb raw(cachePath());
    raw.Exec("UPDATE files_v2 SET size = 'many' WHERE domain = '" + std::string(kUploadDomain) +
             "' AND absolute_path = '" + bad.Path + "'");
  }
  Decisions told;
  syncer::SyncSummary sum;
  auto r = syncer::Preview(o, mgr.get(), files, told, sum);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(told.problems.size(), 1u);
  EXPECT_EQ(told.problems.begin()->first, badRel);
  EXPECT_EQ(told.problems.begin()->second, syncer::FileProblem::Kind::Read);
  EXPECT_EQ(told.told.size(), files.size() - 1);
  EXPECT_EQ(told.told.count(badRel), 0u);
  for (size_t i : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 1199u}) {
    SCOPED_TRACE(files[i].Path);
    auto it = told.told.find(files[i].Path.substr(tree.size() + 1));
    ASSERT_NE(it, told.told.end());
    EXPECT_EQ(it->second.first, lookedUp(files[i]).fate);
  }
}

}  // namespace
