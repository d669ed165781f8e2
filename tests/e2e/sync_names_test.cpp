// The name check of sync: what each mode logs, renames and uploads, and how the interactive
// dialogue driven through standard input ends the run.
#include <regex>

#include "e2e/sync_e2e.h"

namespace {

using synctest::CountPrefix;
using synctest::HasLine;
using synctest::Home;
using synctest::IndexOf;
using synctest::LogLines;
using testsupport::DevServer;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Both folders and the file contain a space, so this one path yields three names to fix.
const std::string kFile = "a b/c d/e f.txt";
const std::string kCancelled = "Error: cancelled before uploading; no files were sent";

/// The lines between the start lines and "Scanning for files..." (or the end).
std::vector<std::string> NameCheckLines(const std::vector<std::string>& lines) {
  // -1 means that no start line was found and gives an empty result. With several start lines the
  // last one counts.
  int start = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("Starting upload for directory: ", 0) == 0) start = static_cast<int>(i) + 1;
  }
  if (start < 0) return {};
  int end = IndexOf(lines, "Scanning for files...");
  // A run that is cancelled never logs the scan line; then everything up to the end is returned,
  // including the final error.
  return std::vector<std::string>(lines.begin() + start, end < 0 ? lines.end() : lines.begin() + end);
}

/// Replaces the five random hex digits of "name-xxxxx.ext" by "#####" and returns the real
/// name through `actual`.
std::string MaskSuffix(const std::string& line, std::string* actual = nullptr) {
  // The pattern is tied to "e-f-", the corrected form of the file name in kFile; other names pass
  // through unmasked.
  static const std::regex suffix("e-f-([0-9a-f]{5})\\.txt");
  std::smatch m;
  // `actual` is written only on a match, so a caller can take an empty string to mean that no
  // corrected name was seen.
  if (actual && std::regex_search(line, m, suffix)) *actual = "e-f-" + m[1].str() + ".txt";
  return std::regex_replace(line, suffix, "e-f-#####.txt");
}

std::vector<std::string> Masked(const std::vector<std::string>& lines, std::string* actual = nullptr) {
  std::vector<std::string> out;
  // All lines share one `actual`, so the last line with a match decides its value.
  for (const auto& l : lines) out.push_back(MaskSuffix(l, actual));
  return out;
}

TEST(SyncNamesE2E, OffOnlyWarnsAndUploadsTheNamesAsTheyAre) {
  Home home;
  DevServer server;
  TempDir dir;
  WriteFile(dir / kFile, "content");
  WriteFile(dir / ".bashrc", "dots only");
  auto r = home.Sync(server, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // The report lists folders first, the inner before the outer, then files, and last the names
  // that cannot be fixed. Only the file's suggestion carries a random part, which is why the lines
  // are masked.
  EXPECT_EQ(Masked(NameCheckLines(LogLines(r.err))),
            (std::vector<std::string>{
                "3 name(s) will be rejected by kelvane. Re-run with --autocorrect=auto or "
                "--autocorrect=interactive to fix them:",
                "  a b/c d (suggested: c-d)",
                "  a b (suggested: a-b)",
                "  a b/c d/e f.txt (suggested: e-f-#####.txt)",
                "CANNOT FIX .bashrc: name has no alphanumeric characters to keep",
            }));
  EXPECT_EQ(ReadFile(dir / kFile), "content") << "off never changes the disk";
  EXPECT_EQ(ReadFile(synctest::Stored(server, kFile)), "content");
}

TEST(SyncNamesE2E, AutoRenamesBeforeTheScanSoTheNewNamesAreUploaded) {
  Home home;
  DevServer server;
  TempDir dir;
  WriteFile(dir / kFile, "content");
  WriteFile(dir / "fine/name.txt", "untouched");
  auto r = home.Sync(server, dir.path(), {"--autocorrect=auto"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string newName;
  auto lines = LogLines(r.err);
  // The inner folder is renamed while its parent still has the old name, then the parent. The file
  // comes last, so its line already shows the new folders: a-b/c-d/e f.txt.
  EXPECT_EQ(Masked(NameCheckLines(lines), &newName),
            (std::vector<std::string>{
                "RENAMED folder: a b/c d -> a b/c-d (unsupported characters in folder name)",
                "RENAMED folder: a b -> a-b (unsupported characters in folder name)",
                "RENAMED file: a-b/c-d/e f.txt -> a-b/c-d/e-f-#####.txt (unsupported characters)",
                "Autocorrect renamed 3 item(s) on disk.",
            }));
  // An empty name would make the alias below point at the folder, so the test stops here.
  ASSERT_FALSE(newName.empty());
  const std::string alias = "a-b/c-d/" + newName;
  EXPECT_FALSE(Exists(dir / "a b"));
  EXPECT_EQ(ReadFile(dir / alias), "content");
  EXPECT_EQ(ReadFile(synctest::Stored(server, alias)), "content");
  EXPECT_TRUE(HasLine(lines, "Successfully uploaded " + alias));
  // Two uploads: the renamed file and fine/name.txt, whose name needed no change.
  EXPECT_TRUE(HasLine(lines, "Upload process finished. Successful: 2, Failed: 0."));

  // Nothing is left to rename: the next run logs nothing about names.
  auto again = home.Sync(server, dir.path(), {"--autocorrect=auto"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(NameCheckLines(LogLines(again.err)).empty()) << again.err;
}

TEST(SyncNamesE2E, InteractiveAnswersFromStandardInput) {
  // One scripted dialogue: `answers` is all of standard input, one line per question, and the
  // other fields are what the run must leave behind.
  struct Case {
    std::string name;
    std::string answers;
    int status;
    std::vector<std::string> nameLines;  // masked
    std::vector<std::string> onDisk;     // masked paths that must exist afterwards
    size_t uploaded;
  };
  // The questions come in the order of the renames. In the first case "y" renames "c d", "s" skips
  // "a b", and the empty line accepts the file's new name. The skipped folder keeps its space and
  // is reported as left unchanged.
  std::vector<Case> cases{
      {"rename, skip, rename",
       "y\ns\n\n",
       0,
       {"RENAMED folder: a b/c d -> a b/c-d (unsupported characters in folder name)",
        "RENAMED file: a b/c-d/e f.txt -> a b/c-d/e-f-#####.txt (unsupported characters)",
        "1 name(s) left unchanged and will be rejected by kelvane:", "  a b (suggested: a-b)",
        "Autocorrect renamed 2 item(s) on disk."},
       {"a b/c-d/e-f-#####.txt"},
       1},
      // Nothing of the report is logged once the user quits; renames done stay on disk.
      {"quit after one rename", "y\nq\n", 1, {kCancelled}, {"a b/c-d/e f.txt"}, 0},
      {"end of input at the first question", "", 1, {kCancelled}, {kFile}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    DevServer server;
    TempDir dir;
    WriteFile(dir / kFile, "content");
    auto r = home.Sync(server, dir.path(), {"--autocorrect", "interactive"}, c.answers);
    EXPECT_EQ(r.status, c.status) << r.err;
    auto lines = LogLines(r.err);
    std::string newName;
    EXPECT_EQ(Masked(NameCheckLines(lines), &newName), c.nameLines);
    // Quitting must end the run before the scan, so that nothing is queued under half-corrected
    // names.
    if (c.status != 0) {
      EXPECT_EQ(IndexOf(lines, "Scanning for files..."), -1);
    }
    // The first question is printed in each case, even when the input is already at its end.
    EXPECT_NE(r.out.find("\n  folder  a b/c d\n      -> a b/c-d\n      (unsupported characters in folder name)\n"),
              std::string::npos)
        << r.out;
    for (const auto& p : c.onDisk) {
      std::string path = p;
      // The digits start at offset 4, after "e-f-": for e-f-1a2b3.txt, substr(4, 5) gives "1a2b3".
      // In the cancelled cases no name was captured and the expected paths hold no mask.
      if (!newName.empty()) path = std::regex_replace(p, std::regex("#####"), newName.substr(4, 5));
      EXPECT_TRUE(Exists(dir / path)) << path;
    }
    EXPECT_EQ(CountPrefix(lines, "Successfully uploaded "), c.uploaded);
  }
}

}  // namespace
