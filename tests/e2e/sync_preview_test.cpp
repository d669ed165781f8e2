// Choosing and previewing what a sync sends, end to end: --dry-run reports what a sync would
// send and rename, and leaves the tree, the cache file (byte for byte, no companion files)
// and the server untouched; the exclude patterns and ignore files leave files out of a real
// run as they do out of the preview.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "e2e/sync_e2e.h"
#include "support/scripted_server.h"

namespace {

namespace fs = std::filesystem;
using synctest::HasLine;
using synctest::Home;
using synctest::IndexOf;
using synctest::LogLines;
using testsupport::ReadFile;
using testsupport::ScriptedServer;
using testsupport::TempDir;
using testsupport::WriteFile;

// Every entry below `dir` with its type, size, modification time and content: a picture of
// the tree to compare before and after.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) v += " " + ReadFile(it->path());
    out[fs::relative(it->path(), dir).string()] = v;
  }
  return out;
}

std::vector<std::string> DryRun(const Home& home, const ScriptedServer& server, const std::string& dir,
                                std::vector<std::string> extra, int wantStatus, std::string* err = nullptr) {
  std::vector<std::string> args{"sync", dir, "-d", synctest::kDomain, "--upload-url", server.URL("/v1/upload")};
  args.insert(args.end(), extra.begin(), extra.end());
  auto r = testsupport::RunCli(args, home.Options());
  EXPECT_EQ(r.status, wantStatus) << r.err;
  EXPECT_EQ(r.out, "") << "nothing is asked or printed";
  if (err != nullptr) *err = r.err;
  return LogLines(r.err);
}

TEST(SyncPreviewE2E, ReportsEveryFateAndChangesNothing) {
  Home home;
  ScriptedServer server;
  TempDir tree;
  const std::string d = tree.path();
  const std::map<std::string, std::string> files{
      {"new.txt", "brand new"},       {"same.txt", "unchanged"},     {"changed.txt", "grown since"},
      {"pending.txt", "pp"},          {"uploading.txt", "uuu"},      {"failed.txt", "ffff"},
      {"bad name.txt", "renamed"},    {"my dir/inner.txt", "inside"}, {"rewritten.txt", "rw"},
  };
  for (const auto& [rel, content] : files) WriteFile(d + "/" + rel, content);
  for (const auto& [rel, content] : files) synctest::SetMtime(d + "/" + rel, 1700000000);
  {
    auto m = home.OpenCache();
    ASSERT_TRUE(m);
    auto add = [&](const std::string& rel, int64_t size, const char* status) {
      ASSERT_TRUE(m->AddFile(synctest::kDomain, d + "/" + rel, rel, 1700000000, size, status));
      if (std::string(status) == db::kUploaded) {
        ASSERT_TRUE(m->MarkUploaded(synctest::kDomain, d + "/" + rel, rel, 1700000000, size));
      }
    };
    add("same.txt", 9, db::kUploaded);
    add("changed.txt", 5, db::kUploaded);
    add("pending.txt", 2, db::kPending);
    add("uploading.txt", 3, db::kUploading);
    add("failed.txt", 4, db::kFailed);
    // Recorded half a second into the same second: the file on disk was written again since.
    ASSERT_TRUE(m->AddFile(synctest::kDomain, d + "/rewritten.txt", "rewritten.txt", 1700000000, 2, db::kUploaded));
    ASSERT_TRUE(m->MarkUploaded(synctest::kDomain, d + "/rewritten.txt", "rewritten.txt", 1700000000, 2,
                                1700000000LL * 1000000000LL + 500000000LL));
    ASSERT_TRUE(m->Close());
  }
  const std::string cacheBytes = ReadFile(home.cachePath());
  const auto configFolder = Snapshot(fs::path(home.cachePath()).parent_path());
  const auto before = Snapshot(d);

  const std::regex renamedFile(R"(^Would rename file: bad name\.txt -> bad-name-[0-9a-f]{5}\.txt \(unsupported characters\)$)");
  const std::regex uploadRenamed(R"(^Would upload bad-name-[0-9a-f]{5}\.txt \(7 bytes, new\)$)");
  struct Case {
    std::vector<std::string> extra;
    bool renames;  // auto and interactive foresee renames; off only warns
  } cases[] = {
      {{"--dry-run", "--autocorrect", "auto"}, true},
      {{"-n", "--autocorrect=interactive"}, true},
      {{"-n"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.extra));
    auto lines = DryRun(home, server, d, c.extra, 0);
    int start = IndexOf(lines, "Starting upload for directory: " + d);
    ASSERT_GE(start, 0);
    ASSERT_LT(start + 1, static_cast<int>(lines.size()));
    EXPECT_EQ(lines[start + 1], "Dry run: nothing will be sent, renamed or recorded.");
    EXPECT_EQ(HasLine(lines, "Would rename folder: my dir -> my-dir (unsupported characters in folder name)"),
              c.renames);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](auto& l) { return std::regex_match(l, renamedFile); }),
              c.renames ? 1 : 0);
    EXPECT_FALSE(HasLine(lines, "Autocorrect renamed 2 item(s) on disk."));
    EXPECT_EQ(HasLine(lines, "2 name(s) will be rejected by kelvane. Re-run with --autocorrect=auto or "
                             "--autocorrect=interactive to fix them:"),
              !c.renames);

    // In the order a scan after the renames would find the files, under their new names; the
    // renamed file's random suffix is matched, the rest exactly. same.txt is not sent.
    std::vector<std::string> want = {
        c.renames ? "UPLOAD-RENAMED" : "Would upload bad name.txt (7 bytes, new)",
        "Would upload changed.txt (11 bytes, changed)",
        "Would upload failed.txt (4 bytes, FAILED)",
        std::string("Would upload ") + (c.renames ? "my-dir" : "my dir") + "/inner.txt (6 bytes, new)",
        "Would upload new.txt (9 bytes, new)",
        "Would upload pending.txt (2 bytes, PENDING)",
        "Would upload rewritten.txt (2 bytes, changed)",
        "Would upload uploading.txt (3 bytes, UPLOADING)",
    };
    std::vector<std::string> got;
    for (const auto& l : lines) {
      if (l.rfind("Would upload ", 0) == 0) got.push_back(std::regex_match(l, uploadRenamed) ? "UPLOAD-RENAMED" : l);
    }
    EXPECT_EQ(got, want);
    // 11 + 4 + 6 + 9 + 2 + 2 + 3 + 7 bytes; the summary is the last line.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Dry run: 8 files (44 B) would be uploaded, 1 unchanged, 0 excluded.");

    EXPECT_EQ(ReadFile(home.cachePath()), cacheBytes);
    EXPECT_EQ(Snapshot(fs::path(home.cachePath()).parent_path()), configFolder);
    EXPECT_EQ(Snapshot(d), before);
    EXPECT_EQ(server.Connections(), 0);
  }
}

TEST(SyncPreviewE2E, NeedsNoTokenNorCacheAndFailsOnlyWhenItCannotLook) {
  Home home;
  ScriptedServer server;
  TempDir tree;
  WriteFile(tree / "a.txt", "12345");
  WriteFile(tree / "sub/b.txt", std::string(1536, 'x'));
  const auto configFolder = Snapshot(home.configDir());

  {
    SCOPED_TRACE("no cache file, a domain without a token");
    auto r = testsupport::RunCli({"sync", tree.path(), "-n", "-d", "no-token.example", "--upload-url",
                                  server.URL("/v1/upload")},
                                 home.Options());
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = LogLines(r.err);
    EXPECT_TRUE(HasLine(lines, "Would upload a.txt (5 bytes, new)"));
    EXPECT_TRUE(HasLine(lines, "Would upload sub/b.txt (1536 bytes, new)"));
    EXPECT_TRUE(HasLine(lines, "Dry run: 2 files (1.5 KB) would be uploaded, 0 unchanged, 0 excluded."));
    EXPECT_FALSE(testsupport::Exists(home.cachePath()));
    EXPECT_EQ(Snapshot(home.configDir()), configFolder);
    EXPECT_EQ(server.Connections(), 0);
  }
  {
    SCOPED_TRACE("a cache that cannot be read");
    WriteFile(home.cachePath(), std::string(4096, 'x'));
    std::string err;
    DryRun(home, server, tree.path(), {"-n"}, 1, &err);
    EXPECT_NE(err.find("Error: failed to open cache at " + home.cachePath() + ": file is not a database\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(ReadFile(home.cachePath()), std::string(4096, 'x'));
    fs::remove(home.cachePath());
  }
}

// A pattern that could never match stops even a real run before the cache is created or any
// line is logged, whether it comes from the command line or from the ignore file at the top.
TEST(SyncPreviewE2E, InvalidPatternFailsBeforeAnythingHappens) {
  Home home;
  ScriptedServer server;
  TempDir tree;
  WriteFile(tree / "a.txt", "a");
  WriteFile(tree / "patterns", "# fine\n*.o\n");
  struct Case {
    std::vector<std::string> extra;
    std::string ignoreFile;
    std::string want;
  } cases[] = {
      {{"--exclude", "*.tmp", "--exclude", "build/[ab"}, "", "invalid pattern \"build/[ab\": no closing ] for the [ at offset 6"},
      {{"--include", "[[:nope:]]"}, "", "invalid pattern \"[[:nope:]]\": unknown character class [:nope:]"},
      {{"--exclude-from", tree / "patterns", "-n"}, "ok\n!x[\n",
       tree.path() + "/.kelvaneignore: line 2: invalid pattern \"!x[\": no closing ] for the [ at offset 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    if (!c.ignoreFile.empty()) WriteFile(tree / ".kelvaneignore", c.ignoreFile);
    std::string err;
    DryRun(home, server, tree.path(), c.extra, 1, &err);
    EXPECT_EQ(err, "Error: " + c.want + "\n");
    EXPECT_FALSE(testsupport::Exists(home.cachePath()));
  }
  EXPECT_EQ(server.Connections(), 0);
}

// Patterns from the command line and from ignore files at any depth: excluded files are not
// sent, excluded folders are not entered (so their bad names are neither reported nor renamed),
// the ignore files stay home, and cache rows of excluded files are left as they were.
TEST(SyncPatternsE2E, LeavesOutWhatThePatternsExclude) {
  Home home;
  testsupport::DevServer server;
  TempDir tree;
  const std::string d = tree.path();
  WriteFile(d + "/.kelvaneignore", "# build output and logs\n*.log\nsecret/\n");
  WriteFile(d + "/sub/.kelvaneignore", "!important.log\n/local.txt\n");
  for (const char* f : {"keep.txt", "a.log", "b.log", "secret/bad name.txt", "secret/x y/f.txt", "sub/important.log",
                        "sub/local.txt", "sub/deeper/local.txt", "sub/other.log", "build/out.o"}) {
    WriteFile(d + "/" + f, f);
  }
  {
    auto m = home.OpenCache();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->AddFile(synctest::kDomain, d + "/a.log", "a.log", 1, 2, db::kFailed));
    ASSERT_TRUE(m->Close());
  }
  const std::vector<std::string> patterns = {"--exclude", "build/", "--include", "b.log", "--autocorrect", "auto"};

  auto r = home.Sync(server, d, patterns);
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = LogLines(r.err);
  int found = IndexOf(lines, "Found 4 files in " + d + ".");
  ASSERT_GE(found, 0) << r.err;
  EXPECT_EQ(lines[found + 1], "Excluded 3 files by patterns.");
  EXPECT_EQ(r.err.find("secret"), std::string::npos) << "nothing in an excluded folder is looked at";
  EXPECT_TRUE(testsupport::Exists(d + "/secret/bad name.txt"));
  EXPECT_TRUE(testsupport::Exists(d + "/secret/x y/f.txt"));

  std::set<std::string> stored;
  const std::string domainDir = server.root() + "/" + synctest::kDomain;
  for (auto it = fs::recursive_directory_iterator(domainDir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) stored.insert(fs::relative(it->path(), domainDir).string());
  }
  EXPECT_EQ(stored, (std::set<std::string>{"keep.txt", "b.log", "sub/important.log", "sub/deeper/local.txt"}));

  auto m = home.OpenCache();
  ASSERT_TRUE(m);
  db::FileRecord aLog = synctest::Row(*m, d + "/a.log");
  EXPECT_EQ(aLog.Status, db::kFailed);
  EXPECT_EQ(aLog.Size, 2);
  EXPECT_TRUE(m->GetFileStatus(synctest::kDomain, d + "/sub/local.txt").error().Is(db::ErrFileNotFound()));
  EXPECT_TRUE(m->GetFileStatus(synctest::kDomain, d + "/.kelvaneignore").error().Is(db::ErrFileNotFound()));
  ASSERT_TRUE(m->Close());

  std::vector<std::string> dry = patterns;
  dry.push_back("-n");
  auto p = home.Sync(server, d, dry);
  ASSERT_EQ(p.status, 0) << p.err;
  auto plines = LogLines(p.err);
  EXPECT_TRUE(HasLine(plines, "Excluded 3 files by patterns."));
  ASSERT_FALSE(plines.empty());
  EXPECT_EQ(plines.back(), "Dry run: 0 files (0 B) would be uploaded, 4 unchanged, 3 excluded.");
}

// The dry run and the real run tell the same plan, in the log and in the JSON lines: a folder
// whose contents are excluded by its old name, and a file kept by --include whose new name an
// exclude pattern would match.
TEST(SyncPlanE2E, DryRunAndRealRunAgreeThroughRenames) {
  Home home;
  testsupport::DevServer server;
  TempDir tree;
  const std::string d = tree.path();
  WriteFile(d + "/Tax Returns/2023.pdf", "pdf 2023");
  WriteFile(d + "/Tax Returns/2024.pdf", "pdf 2024");
  WriteFile(d + "/.kelvaneignore", "Tax Returns/*\n");
  WriteFile(d + "/arch.tar.gz", "tarball");
  WriteFile(d + "/notes.txt", "notes");
  const std::vector<std::string> opts{"--autocorrect=auto", "--exclude", "*.gz", "--include", "*.tar.gz", "--json"};
  static const std::regex suffix("-[0-9a-f]{5}\\.gz");
  auto events = [](const std::string& out, const std::string& kind) {
    std::set<std::string> paths;
    for (const auto& line : LogLines(out)) {
      if (line.empty()) continue;
      auto ev = nlohmann::json::parse(line);
      if (ev["event"] == kind && ev.value("action", "upload") == "upload") {
        paths.insert(std::regex_replace(ev["path"].get<std::string>(), suffix, "-#####.gz"));
      }
    }
    return paths;
  };
  auto summary = [](const std::string& out) { return nlohmann::json::parse(LogLines(out).back()); };

  std::vector<std::string> dryArgs = opts;
  dryArgs.push_back("--dry-run");
  auto dry = home.Sync(server, d, dryArgs);
  ASSERT_EQ(dry.status, 0) << dry.err;
  auto dryLines = LogLines(dry.err);
  // The folder holds nothing the patterns keep: it keeps its name, so they still name it.
  EXPECT_EQ(dry.err.find("Would rename folder"), std::string::npos) << dry.err;
  EXPECT_TRUE(HasLine(dryLines, "Dry run: 2 files (12 B) would be uploaded, 0 unchanged, 2 excluded.")) << dry.err;
  const std::set<std::string> planned{"arch-tar-#####.gz", "notes.txt"};
  EXPECT_EQ(events(dry.out, "plan"), planned) << dry.out;
  EXPECT_EQ(events(dry.out, "excluded"), (std::set<std::string>{"Tax Returns/2023.pdf", "Tax Returns/2024.pdf"}))
      << dry.out;
  // Each exclusion names the ignore file that made it.
  for (const auto& line : LogLines(dry.out)) {
    if (line.empty()) continue;
    auto ev = nlohmann::json::parse(line);
    if (ev["event"] == "excluded") {
      EXPECT_EQ(ev.value("by", ""), ".kelvaneignore") << line;
    }
  }
  auto drySum = summary(dry.out);
  EXPECT_EQ(drySum["event"], "summary");
  EXPECT_EQ(drySum["found"], 2) << dry.out;
  EXPECT_EQ(drySum["queued"], 2);
  EXPECT_EQ(drySum["excluded"], 2);
  EXPECT_TRUE(testsupport::Exists(d + "/Tax Returns/2023.pdf")) << "a dry run renames nothing";

  auto real = home.Sync(server, d, opts);
  ASSERT_EQ(real.status, 0) << real.err;
  EXPECT_EQ(events(real.out, "uploaded"), planned) << real.out;
  auto realSum = summary(real.out);
  EXPECT_EQ(realSum["found"], 2);
  EXPECT_EQ(realSum["uploaded"], 2);
  EXPECT_EQ(realSum["excluded"], 2);
  EXPECT_TRUE(testsupport::Exists(d + "/Tax Returns/2023.pdf"));
  EXPECT_FALSE(testsupport::Exists(server.root() + "/" + synctest::kDomain + "/Tax-Returns")) << "excluded files stay home";

  // Nor does the next run send them. (The renamed tarball's new name is one that "*.gz"
  // excludes: the patterns judge the names a run finds.)
  auto again = home.Sync(server, d, opts);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(events(again.out, "uploaded"), std::set<std::string>{}) << again.out;
  EXPECT_EQ(summary(again.out)["excluded"], 3) << again.out;
}

}  // namespace
