#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempdir.h"
#include "watch/watch.h"

namespace {

using namespace std::chrono_literals;
using watch::Change;
using watch::Settler;
using watch::Snapshot;

constexpr int64_t kSec = 1'000'000'000;

// A tree of files whose size and time the test sets, as the settler looks at them.
struct FakeFiles {
  std::map<std::string, Snapshot> files;
  Settler::Look Look() {
    return [this](const std::string& rel) -> std::optional<Snapshot> {
      auto it = files.find(rel);
      if (it == files.end()) return std::nullopt;
      return it->second;
    };
  }
};

// A file is taken once nothing has been told of it for the settle time and it either stood
// still since the last look or was last written at least that long ago; one still written
// is held again, one gone is dropped.
TEST(Settler, TakesAFileOnlyOnceItIsQuiet) {
  const auto t0 = Settler::Clock::time_point{} + 1000s;
  const int64_t real0 = 1'700'000'000 * kSec;
  FakeFiles fs;
  Settler s(2s);

  fs.files["a"] = {10, real0};
  s.File("a", t0);
  EXPECT_EQ(s.NextDue(), t0 + 2s);
  EXPECT_TRUE(s.Take(t0 + 1s, real0 + 1 * kSec, fs.Look()).empty()) << "not due yet";
  s.File("a", t0 + 1s);  // written again: the quiet time starts over
  EXPECT_TRUE(s.Take(t0 + 2500ms, real0 + 2 * kSec + kSec / 2, fs.Look()).empty());

  // Due, but its time says it was written half a second ago (no notice of it came): held,
  // and taken once it stands still for a settle time.
  fs.files["a"] = {20, real0 + 3 * kSec - kSec / 2};
  EXPECT_TRUE(s.Take(t0 + 3s, real0 + 3 * kSec, fs.Look()).empty());
  EXPECT_EQ(s.Pending(), 1u);
  EXPECT_EQ(s.NextDue(), t0 + 5s);
  EXPECT_EQ(s.Take(t0 + 5s, real0 + 5 * kSec, fs.Look()).Files, std::vector<std::string>{"a"});
  EXPECT_EQ(s.Pending(), 0u);

  // A time in the future settles by standing still.
  fs.files["future"] = {1, real0 + 3600 * kSec};
  s.File("future", t0);
  EXPECT_TRUE(s.Take(t0 + 2s, real0 + 2 * kSec, fs.Look()).empty());
  EXPECT_EQ(s.Take(t0 + 4s, real0 + 4 * kSec, fs.Look()).Files, std::vector<std::string>{"future"});

  // Gone before it settled: dropped without a word.
  s.File("gone", t0);
  EXPECT_TRUE(s.Take(t0 + 2s, real0 + 10 * kSec, fs.Look()).empty());
  EXPECT_EQ(s.Pending(), 0u);
  EXPECT_FALSE(s.NextDue());
}

TEST(Settler, FoldersSettleAndForgettingAFolderForgetsWhatIsBelowIt) {
  const auto t0 = Settler::Clock::time_point{} + 1000s;
  FakeFiles fs;
  Settler s(1s);
  s.Folder("n", t0);
  s.Folder("n/m", t0);
  s.Folder("nx", t0);
  s.File("n/m/f", t0);
  s.File("n-file", t0);
  fs.files["n-file"] = {1, 0};
  EXPECT_TRUE(s.Holds("n/m"));
  s.Forget("n");
  EXPECT_FALSE(s.Holds("n"));
  EXPECT_FALSE(s.Holds("n/m"));
  EXPECT_TRUE(s.Holds("nx"));
  auto got = s.Take(t0 + 1s, 100 * kSec, fs.Look());
  EXPECT_EQ(got.Folders, std::vector<std::string>{"nx"});
  EXPECT_EQ(got.Files, std::vector<std::string>{"n-file"});

  // A file gone is told once it stayed away for the settle time; one back by then is not.
  s.Gone("away", t0 + 2s);
  s.Gone("back", t0 + 2s);
  fs.files["back"] = {1, 0};
  EXPECT_TRUE(s.Take(t0 + 2500ms, 100 * kSec, fs.Look()).Gone.empty());
  EXPECT_EQ(s.Take(t0 + 3s, 100 * kSec, fs.Look()).Gone, std::vector<std::string>{"away"});
  EXPECT_FALSE(s.NextDue());
}

TEST(Duration, ParsesWhatTheOptionsTakeAndRefusesTheRest) {
  const std::pair<const char*, int64_t> good[] = {{"500ms", 500}, {"2s", 2000},   {"2", 2000},   {"1.5", 1500},
                                                  {"5m", 300000}, {"1h", 3600000}, {" 0s ", 0}, {"0.25s", 250}};
  for (const auto& [text, ms] : good) {
    SCOPED_TRACE(text);
    auto d = watch::ParseDuration(text);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->count(), ms);
  }
  for (const char* bad : {"", "s", "2x", "-1s", "1..2s", "1e3", "2 s", "9999999h"}) {
    SCOPED_TRACE(bad);
    auto d = watch::ParseDuration(bad);
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().text().find("want a number with ms, s, m or h"), std::string::npos) << d.error().text();
  }
  EXPECT_EQ(watch::FormatDuration(300000ms), "5m");
  EXPECT_EQ(watch::FormatDuration(5400000ms), "1h30m");
  EXPECT_EQ(watch::FormatDuration(2000ms), "2s");
  EXPECT_EQ(watch::FormatDuration(1500ms), "1500ms");
}

std::vector<Change> ReadAll(watch::TreeWatch& tw) {
  std::vector<Change> out;
  auto r = tw.Read(out);
  EXPECT_TRUE(r) << r.error().text();
  return out;
}

bool Has(const std::vector<Change>& cs, Change::Kind k, const std::string& path) {
  return std::any_of(cs.begin(), cs.end(), [&](const Change& c) { return c.What == k && c.Path == path; });
}

// The notices of real folders, told as changes of paths below the root; a folder deleted or
// moved away takes its watches (and those below it) with it, and a name that only starts
// with a watched folder's name is not below it.
TEST(TreeWatch, TellsChangesByPathAndDropsTheWatchesOfFoldersThatGo) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "a/b");
  std::filesystem::create_directories(dir / "a-x");
  auto tw = watch::TreeWatch::Open(dir.path());
  ASSERT_TRUE(tw) << tw.error().text();
  for (const char* rel : {"", "a", "a/b", "a-x"}) ASSERT_TRUE(tw->Add(rel)) << rel;
  EXPECT_EQ(tw->Count(), 4u);
  EXPECT_EQ(tw->WatchedBelow("a"), (std::vector<std::string>{"a", "a/b"}));

  testsupport::WriteFile(dir / "a/b/f.txt", "x");
  std::filesystem::create_directory(dir / "new");
  std::filesystem::rename(dir / "a/b/f.txt", dir / "g.txt");
  auto cs = ReadAll(*tw);
  EXPECT_TRUE(Has(cs, Change::Kind::File, "a/b/f.txt"));
  EXPECT_TRUE(Has(cs, Change::Kind::Folder, "new"));
  EXPECT_TRUE(Has(cs, Change::Kind::Gone, "a/b/f.txt"));
  EXPECT_TRUE(Has(cs, Change::Kind::File, "g.txt"));

  std::filesystem::rename(dir / "a", dir / "moved");
  cs = ReadAll(*tw);
  EXPECT_TRUE(Has(cs, Change::Kind::FolderGone, "a"));
  EXPECT_TRUE(Has(cs, Change::Kind::Folder, "moved"));
  EXPECT_EQ(tw->Count(), 2u);
  EXPECT_TRUE(tw->Watched("a-x"));
  // Nothing more is told under the old name.
  testsupport::WriteFile(dir / "moved/b/h.txt", "y");
  cs = ReadAll(*tw);
  EXPECT_FALSE(Has(cs, Change::Kind::File, "a/b/h.txt"));
  EXPECT_FALSE(Has(cs, Change::Kind::File, "moved/b/h.txt"));

  std::filesystem::remove_all(dir / "a-x");
  cs = ReadAll(*tw);
  EXPECT_TRUE(Has(cs, Change::Kind::FolderGone, "a-x"));
  EXPECT_EQ(tw->WatchedBelow(""), std::vector<std::string>{""});
}

}  // namespace
