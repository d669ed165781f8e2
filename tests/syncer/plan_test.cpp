// One plan for the dry run and the real run: over generated trees with names to repair,
// patterns on the command line and in nested ignore files, and cache rows in every state, the
// dry run's plan must list exactly what the real run then renames and sends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "autocorrect/autocorrect.h"
#include "base/strings.h"
#include "db/database.h"
#include "support/fake_transport.h"
#include "support/upload_cache.h"
#include "syncer/syncer.h"

namespace {

using testsupport::FakeService;
using testsupport::kUploadDomain;

// What a run told: the plan's decisions, the files whose upload started, the excluded files.
class Told final : public syncer::SyncObserver {
 public:
  void Excluded(const std::string& path, const std::string&) override { excluded.insert(path); }
  void Decided(const syncer::FileDecision& e) override {
    if (e.Fate != syncer::FileFate::Unchanged) planned.insert(e.Path);
  }
  void Starting(const std::string& path, int64_t) override {
    std::lock_guard l(mu);
    started.insert(path);
  }
  void Finished(const syncer::FileOutcome& e) override {
    std::lock_guard l(mu);
    ++outcomes[e.Path];
  }
  std::mutex mu;
  std::set<std::string> excluded, planned, started;
  std::map<std::string, int> outcomes;
};

// The same suffixes, in the same order, for the planning run and the renaming one.
autocorrect::SuffixSource counting() {
  return [n = 0]() mutable { return base::Sprintf("%05x", ++n); };
}

struct generated {
  std::vector<std::string> files;  // relative paths
  ignore::List patterns;
};

// A tree of folders and files whose names partly need repairs (spaces, a second dot) and
// partly collide with the repaired names, with patterns that name the old or the new forms.
generated generate(const std::string& root, std::mt19937& rng) {
  static const std::vector<std::string> folders{"Tax Returns", "Tax-Returns", "a b", "ok", "sub dir"};
  static const std::vector<std::string> names{"2023.pdf", "arch.tar.gz", "x y.txt", "x-y.txt", "keep.tmp",
                                              "b.tmp",    "notes.txt",   "c d.gz"};
  static const std::vector<std::string> pool{"*.gz",        "!*.tar.gz",  "Tax Returns/*", "*.tmp", "!keep.tmp",
                                             "a b/",        "sub dir/*.txt", "**/x y.txt", "Tax-Returns/", "*.pdf"};
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  generated g;
  std::vector<std::string> dirs{""};
  for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) {
    std::string parent = dirs[rng() % dirs.size()];
    if (std::count(parent.begin(), parent.end(), '/') >= 1) parent = "";
    dirs.push_back((parent.empty() ? "" : parent + "/") + pick(folders));
  }
  std::set<std::string> seen;
  for (int i = 0, n = 3 + static_cast<int>(rng() % 8); i < n; ++i) {
    const std::string& d = dirs[rng() % dirs.size()];
    std::string rel = (d.empty() ? "" : d + "/") + pick(names);
    if (!seen.insert(rel).second) continue;
    testsupport::WriteFile(root + "/" + rel, std::string(1 + rng() % 40, 'q'));
    g.files.push_back(rel);
  }
  for (int i = 0, n = static_cast<int>(rng() % 3); i < n; ++i) {
    auto p = ignore::ParsePattern(pick(pool));
    if (p) g.patterns.Patterns.push_back(*p);
  }
  // Ignore files in the tree: at the top and in a folder.
  for (const std::string& d : {dirs[rng() % dirs.size()], std::string()}) {
    if (rng() % 2 == 0) continue;
    std::string text;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 2); i < n; ++i) text += pick(pool) + "\n";
    testsupport::WriteFile(root + "/" + (d.empty() ? "" : d + "/") + ".kelvaneignore", text);
  }
  return g;
}

using PlanAndRun = testsupport::UploadCacheTest;

TEST_F(PlanAndRun, DryRunListsExactlyWhatTheRealRunRenamesAndSends) {
  int renamedTrees = 0, excludedTrees = 0;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::string tree = dir / ("tree" + std::to_string(seed));
    generated g = generate(tree, rng);

    syncer::Options o;
    o.Directory = tree;
    o.Domain = kUploadDomain;
    o.Token = "tok-123456";
    o.UploadURL = "https://upload.example.test/v1/upload";
    o.Concurrency = 3;
    o.Patterns = g.patterns;

    // The dry run: the scan, the planned renames, the decisions.
    Told dry;
    syncer::SyncSummary drySum;
    auto scan = syncer::Scan(o);
    ASSERT_TRUE(scan) << scan.error().text();
    syncer::TellScan(*scan, dry, drySum);
    auto plan = autocorrect::Plan(tree, autocorrect::Mode::Auto, g.patterns, counting());
    ASSERT_FALSE(plan.error) << plan.error->text();
    syncer::ApplyRenames(tree, plan.report->Renamed, scan->Files);

    // Rows in every state for some of the files, under the paths they will have.
    for (const auto& f : scan->Files) {
      auto rel = syncer::RelativePath(tree, f.Path);
      ASSERT_TRUE(rel);
      auto add = [&](int64_t size, const char* status) {
        ASSERT_TRUE(mgr->AddFile(kUploadDomain, f.Path, *rel, f.ModTime, size, status));
      };
      switch (rng() % 6) {
        case 0: break;  // no row: new
        case 1: add(f.Size, db::kUploaded); break;
        case 2: add(f.Size + 1, db::kUploaded); break;
        case 3: add(f.Size, db::kFailed); break;
        case 4: add(f.Size, db::kUploading); break;
        default: add(f.Size, db::kPending); break;
      }
    }
    ASSERT_TRUE(syncer::Preview(o, mgr.get(), scan->Files, dry, drySum));
    EXPECT_EQ(drySum.Queued, static_cast<int64_t>(dry.planned.size()));
    EXPECT_EQ(drySum.Found, drySum.Queued + drySum.Unchanged);

    // The real run, on the same tree: renames, then uploads.
    Told real;
    syncer::SyncSummary realSum;
    FakeService service;
    o.Transports = service.Factory();
    auto scan2 = syncer::Scan(o);
    ASSERT_TRUE(scan2) << scan2.error().text();
    syncer::TellScan(*scan2, real, realSum);
    auto done = autocorrect::Run(tree, autocorrect::Mode::Auto, nullptr, g.patterns, counting());
    ASSERT_FALSE(done.error) << done.error->text();
    EXPECT_EQ(done.report->Renamed, plan.report->Renamed);
    syncer::ApplyRenames(tree, done.report->Renamed, scan2->Files);
    ASSERT_TRUE(syncer::Carry(o, *mgr, scan2->Files, real, realSum));

    EXPECT_EQ(real.started, dry.planned);
    EXPECT_EQ(real.excluded, dry.excluded);
    EXPECT_EQ(service.Seen().size(), dry.planned.size());
    for (const auto& [path, n] : real.outcomes) EXPECT_EQ(n, 1) << path << ": one outcome per file";
    EXPECT_EQ(real.outcomes.size(), dry.planned.size());
    EXPECT_EQ(realSum.Found, drySum.Found);
    EXPECT_EQ(realSum.Excluded, drySum.Excluded);
    EXPECT_EQ(realSum.Uploaded, drySum.Queued);
    // An excluded file is never sent, under its old name or its new one.
    for (const auto& ex : dry.excluded) {
      EXPECT_EQ(real.started.count(autocorrect::MapPath(done.report->Renamed, ex)), 0u) << ex;
      EXPECT_EQ(real.started.count(ex), 0u) << ex;
    }
    renamedTrees += !done.report->Renamed.empty();
    excludedTrees += !dry.excluded.empty() && !done.report->Renamed.empty();
  }
  // The generator must reach the cases that matter.
  EXPECT_GE(renamedTrees, 10);
  EXPECT_GE(excludedTrees, 3);
}

// The two faults seen on a real tree: a folder whose contents are excluded by its old name,
// and a file kept by an --include whose new name an exclude would match.
TEST_F(PlanAndRun, AnEntryKeepsItsVerdictThroughARename) {
  const std::string tree = dir / "tree";
  testsupport::WriteFile(tree + "/Tax Returns/2023.pdf", "pdf1");
  testsupport::WriteFile(tree + "/Tax Returns/2024.pdf", "pdf2");
  testsupport::WriteFile(tree + "/.kelvaneignore", "Tax Returns/*\n");
  testsupport::WriteFile(tree + "/arch.tar.gz", "tgz");
  testsupport::WriteFile(tree + "/other.gz", "gz");
  syncer::Options o;
  o.Directory = tree;
  o.Domain = kUploadDomain;
  o.Token = "tok-123456";
  o.UploadURL = "https://upload.example.test/v1/upload";
  for (const char* line : {"*.gz", "!*.tar.gz"}) o.Patterns.Patterns.push_back(*ignore::ParsePattern(line));
  FakeService service;
  o.Transports = service.Factory();

  Told told;
  syncer::SyncSummary sum;
  auto scan = syncer::Scan(o);
  ASSERT_TRUE(scan);
  syncer::TellScan(*scan, told, sum);
  auto done = autocorrect::Run(tree, autocorrect::Mode::Auto, nullptr, o.Patterns, counting());
  ASSERT_FALSE(done.error);
  // The folder holds nothing the patterns keep: it keeps its name, so the patterns that name
  // it still hold for the next run.
  ASSERT_EQ(done.report->Renamed.size(), 1u);
  EXPECT_EQ(done.report->Renamed[0].RelTo, "arch-tar-00001.gz");
  EXPECT_TRUE(std::filesystem::is_directory(tree + "/Tax Returns"));
  syncer::ApplyRenames(tree, done.report->Renamed, scan->Files);
  ASSERT_TRUE(syncer::Carry(o, *mgr, scan->Files, told, sum));
  EXPECT_EQ(told.started, (std::set<std::string>{"arch-tar-00001.gz"}));
  EXPECT_EQ(told.excluded, (std::set<std::string>{"Tax Returns/2023.pdf", "Tax Returns/2024.pdf", "other.gz"}));
  EXPECT_EQ(sum.Excluded, 3);
  EXPECT_EQ(sum.Uploaded, 1);
}

}  // namespace

// The name check works on what the scan gathered rather than walking the tree again: on the
// same generated trees (with a link whose name would need a repair, never renamed), it must
// propose, list and make exactly what a check with its own walks does, in every mode.
TEST_F(PlanAndRun, TheScanGathersWhatTheNameCheckWouldWalkFor) {
  using autocorrect::Mode;
  int renamedTrees = 0;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    for (Mode mode : {Mode::Off, Mode::Auto}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (mode == Mode::Off ? ", off" : ", auto"));
      // Two copies of one tree: one for the check that walks, one for the check on the scan.
      const std::string walked = dir / ("walked" + std::to_string(seed) + std::to_string(int(mode)));
      const std::string scanned = dir / ("scanned" + std::to_string(seed) + std::to_string(int(mode)));
      std::mt19937 rngA(seed), rngB(seed);
      generated g = generate(walked, rngA);
      generate(scanned, rngB);
      for (const std::string& t : {walked, scanned}) {
        ASSERT_EQ(::symlink("notes.txt", (t + "/link one.txt").c_str()), 0);
      }
      syncer::Options o;
      o.Directory = scanned;
      o.Patterns = g.patterns;
      auto scan = syncer::Scan(o);
      ASSERT_TRUE(scan) << scan.error().text();

      auto planWalked = autocorrect::Plan(walked, mode, g.patterns, counting());
      auto planScanned = autocorrect::Plan(scanned, scan->Names, mode, counting());
      ASSERT_FALSE(planWalked.error);
      ASSERT_FALSE(planScanned.error);
      EXPECT_EQ(planScanned.report->Renamed, planWalked.report->Renamed);
      EXPECT_EQ(planScanned.report->Skipped, planWalked.report->Skipped);
      EXPECT_EQ(planScanned.report->Unfixable, planWalked.report->Unfixable);

      auto runWalked = autocorrect::Run(walked, mode, nullptr, g.patterns, counting());
      auto runScanned = autocorrect::Run(scanned, std::move(scan->Names), mode, nullptr, counting());
      ASSERT_FALSE(runWalked.error);
      ASSERT_FALSE(runScanned.error);
      EXPECT_EQ(runScanned.report->Renamed, runWalked.report->Renamed);
      EXPECT_EQ(runScanned.report->Skipped, runWalked.report->Skipped);
      EXPECT_EQ(runScanned.report->Unfixable, runWalked.report->Unfixable);
      EXPECT_EQ(runScanned.report->Renamed, planScanned.report->Renamed);
      // Both trees end alike.
      auto left = walker::FindFiles(walked), right = walker::FindFiles(scanned);
      ASSERT_TRUE(left && right);
      ASSERT_EQ(left->size(), right->size());
      for (size_t i = 0; i < left->size(); ++i) {
        auto a = syncer::RelativePath(walked, (*left)[i].Path), b = syncer::RelativePath(scanned, (*right)[i].Path);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(*a, *b);
      }
      renamedTrees += !runScanned.report->Renamed.empty();
      if (mode == Mode::Off) renamedTrees += !runScanned.report->Skipped.empty();
    }
  }
  EXPECT_GE(renamedTrees, 20);
}
