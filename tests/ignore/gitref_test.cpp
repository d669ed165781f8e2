// Our matcher against git's own answer: every row is put to `git check-ignore --no-index` in a
// scratch repository holding the same pattern files, and both must agree with the row.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/strings.h"
#include "ignore/ignore.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

using testsupport::TempDir;

struct Row {
  const char* name;
  std::map<std::string, std::string> files;  // folder ("" = root) -> content of its pattern file
  std::string path;                          // relative to the root
  bool isDir;
  bool excluded;
};

std::string findGit() {
  const char* env = std::getenv("PATH");
  for (const std::string& dir : base::Split(env ? env : "/usr/bin:/bin", ':')) {
    std::string p = (dir.empty() ? "." : dir) + "/git";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// What a walk would decide: each folder on the way is checked before it is entered (an excluded
// one is not), its pattern file is read on entering, and then the path itself is checked.
bool walkDecides(const Row& row) {
  ignore::Matcher m;
  auto push = [&](const std::string& folder) {
    auto it = row.files.find(folder);
    if (it == row.files.end()) {
      m.Push(ignore::List{folder, {}});
      return;
    }
    auto l = ignore::ParseList(it->second, folder);
    EXPECT_TRUE(l) << l.error().text();
    m.Push(l ? *l : ignore::List{folder, {}});
  };
  push("");
  std::vector<std::string> parts = base::Split(row.path, '/');
  std::string prefix;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    prefix = prefix.empty() ? parts[i] : prefix + "/" + parts[i];
    if (m.Excluded(prefix, true)) return true;
    push(prefix);
  }
  return m.Excluded(row.path, row.isDir);
}

// git's answers for all rows at once: each row gets a folder of its own in one scratch repository
// (its pattern files as .gitignore, anchored to that folder just as ours are to the root), and one
// `check-ignore --verbose --non-matching --stdin -z` call reports the deciding pattern of every path.
std::vector<bool> gitDecides(const std::string& git, const std::vector<Row>& rows) {
  TempDir t;
  const std::string repo = t / "repo";
  std::filesystem::create_directories(repo);
  testsupport::ProcessOptions opts;
  // No user or system configuration: a global excludes file would change the answers.
  opts.env["HOME"] = t.path();
  opts.env["XDG_CONFIG_HOME"] = t.path();
  opts.env["GIT_CONFIG_NOSYSTEM"] = "1";
  opts.cwd = repo;
  auto init = testsupport::RunProcess(git, {"init", "-q"}, opts);
  EXPECT_EQ(init.status, 0) << init.err;

  std::string paths;
  const std::vector<std::string> args = {"check-ignore", "--no-index", "--verbose", "--non-matching", "--stdin", "-z"};
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const std::string top = "r" + std::to_string(i);
    for (const auto& [folder, content] : row.files) {
      testsupport::WriteFile(repo + "/" + top + "/" + (folder.empty() ? "" : folder + "/") + ".gitignore", content);
    }
    const std::string path = top + "/" + row.path;
    if (row.isDir) {
      std::filesystem::create_directories(repo + "/" + path);
    } else {
      testsupport::WriteFile(repo + "/" + path, "x");
    }
    paths += path + std::string(1, '\0');
  }
  opts.input = paths;
  auto r = testsupport::RunProcess(git, args, opts);
  EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << " " << r.err;

  // Records of four NUL-ended fields: source, line, pattern, path; an empty source for no match.
  std::vector<std::string> fields;
  for (size_t start = 0, nul; (nul = r.out.find('\0', start)) != std::string::npos; start = nul + 1) {
    fields.push_back(r.out.substr(start, nul - start));
  }
  EXPECT_EQ(fields.size(), rows.size() * 4);
  std::vector<bool> out(rows.size(), false);
  for (size_t k = 0; k + 3 < fields.size(); k += 4) {
    const std::string& pattern = fields[k + 2];
    const std::string& path = fields[k + 3];
    size_t i = std::stoul(path.substr(1, path.find('/') - 1));
    // A negated pattern that decides means the path is kept.
    if (i < out.size()) out[i] = !fields[k].empty() && !(!pattern.empty() && pattern[0] == '!');
  }
  return out;
}

const std::vector<Row>& rows() {
  static const std::vector<Row> kRows = {
      // A name pattern matches at every depth; "*" and "?" stay within a name.
      {"name at the root", {{"", "*.log\n"}}, "a.log", false, true},
      {"name in a folder", {{"", "*.log\n"}}, "d/e/a.log", false, true},
      {"name is whole", {{"", "*.log\n"}}, "a.log.txt", false, false},
      {"question mark", {{"", "foo?\n"}}, "foo1", false, true},
      {"question mark is one byte", {{"", "foo?\n"}}, "foo12", false, false},
      {"star in the middle", {{"", "a*z\n"}}, "d/abcz", false, true},
      {"case counts", {{"", "*.LOG\n"}}, "a.log", false, false},
      // Anchoring: a leading or middle "/" ties the pattern to the file's folder.
      {"leading slash at the root", {{"", "/build\n"}}, "build", true, true},
      {"leading slash not deeper", {{"", "/build\n"}}, "src/build", true, false},
      {"middle slash", {{"", "doc/*.txt\n"}}, "doc/a.txt", false, true},
      {"middle slash: star stays in one folder", {{"", "doc/*.txt\n"}}, "doc/sub/a.txt", false, false},
      {"middle slash is anchored", {{"", "doc/*.txt\n"}}, "x/doc/a.txt", false, false},
      {"star then slash", {{"", "*/foo\n"}}, "a/foo", false, true},
      {"star then slash: one level only", {{"", "*/foo\n"}}, "a/b/foo", false, false},
      {"star between folders", {{"", "a/*/c\n"}}, "a/b/c", false, true},
      {"star between folders: one level", {{"", "a/*/c\n"}}, "a/b/x/c", false, false},
      // Folder-only patterns.
      {"trailing slash on a folder", {{"", "build/\n"}}, "build", true, true},
      {"trailing slash on a file", {{"", "build/\n"}}, "build", false, false},
      {"trailing slash at any depth", {{"", "build/\n"}}, "x/y/build", true, true},
      {"anchored folder", {{"", "doc/frotz/\n"}}, "doc/frotz", true, true},
      {"anchored folder not deeper", {{"", "doc/frotz/\n"}}, "a/doc/frotz", true, false},
      {"file below an excluded folder", {{"", "build/\n"}}, "build/out/app.o", false, true},
      // "**".
      {"leading ** at the root", {{"", "**/foo\n"}}, "foo", false, true},
      {"leading ** deep", {{"", "**/foo\n"}}, "a/b/foo", false, true},
      {"leading ** with a folder", {{"", "**/foo/bar\n"}}, "x/y/foo/bar", false, true},
      {"trailing ** inside", {{"", "abc/**\n"}}, "abc/x", false, true},
      {"trailing ** deep inside", {{"", "abc/**\n"}}, "abc/x/y", false, true},
      {"trailing ** not the folder", {{"", "abc/**\n"}}, "abc", true, false},
      {"middle ** zero folders", {{"", "a/**/b\n"}}, "a/b", false, true},
      {"middle ** many folders", {{"", "a/**/b\n"}}, "a/x/y/b", false, true},
      {"middle ** needs the slash", {{"", "a/**/b\n"}}, "ab", false, false},
      {"** inside a name is a star", {{"", "a**b\n"}}, "axyb", false, true},
      {"** inside a name stays in it", {{"", "a**b\n"}}, "ax/yb", false, false},
      {"** folder-only", {{"", "**/cache/\n"}}, "p/q/cache", true, true},
      // Brackets and escapes.
      {"bracket", {{"", "[abc].txt\n"}}, "b.txt", false, true},
      {"bracket miss", {{"", "[abc].txt\n"}}, "d.txt", false, false},
      {"negated bracket", {{"", "[!abc].txt\n"}}, "d.txt", false, true},
      {"caret negates too", {{"", "[^abc].txt\n"}}, "a.txt", false, false},
      {"range", {{"", "file[0-9]\n"}}, "file7", false, true},
      {"class", {{"", "[[:digit:]]*\n"}}, "1file", false, true},
      {"class miss", {{"", "[[:digit:]]*\n"}}, "file1", false, false},
      {"closing bracket first is literal", {{"", "[]x]y\n"}}, "]y", false, true},
      {"escaped bracket", {{"", "\\[x\\]\n"}}, "[x]", false, true},
      {"escaped hash", {{"", "\\#hash\n"}}, "#hash", false, true},
      {"escaped bang", {{"", "\\!bang\n"}}, "!bang", false, true},
      // Lines: comments, blanks, trailing spaces.
      {"comment line", {{"", "# a.txt\n\n"}}, "# a.txt", false, false},
      {"trailing spaces dropped", {{"", "foo   \n"}}, "foo", false, true},
      {"escaped trailing space kept", {{"", "foo\\ \n"}}, "foo ", false, true},
      {"carriage return", {{"", "foo\r\nbar\r\n"}}, "bar", false, true},
      // Negation: the last match wins; nothing below an excluded folder comes back.
      {"negation re-includes", {{"", "*.log\n!keep.log\n"}}, "keep.log", false, false},
      {"negation leaves others", {{"", "*.log\n!keep.log\n"}}, "x.log", false, true},
      {"order matters", {{"", "!keep.log\n*.log\n"}}, "keep.log", false, true},
      {"no re-include below an excluded folder", {{"", "build/\n!build/keep.txt\n"}}, "build/keep.txt", false, true},
      {"re-include with folder contents", {{"", "build/*\n!build/keep.txt\n"}}, "build/keep.txt", false, false},
      {"everything but C sources: source", {{"", "*\n!*/\n!*.c\n"}}, "d/a.c", false, false},
      {"everything but C sources: header", {{"", "*\n!*/\n!*.c\n"}}, "d/a.h", false, true},
      // Files in folders below: anchored to their own folder, and they outrank the root's.
      {"deeper file re-includes", {{"", "*.txt\n"}, {"sub", "!keep.txt\n"}}, "sub/keep.txt", false, false},
      {"deeper file only below it", {{"", "*.txt\n"}, {"sub", "!keep.txt\n"}}, "keep.txt", false, true},
      {"deeper anchored", {{"sub", "/only\n"}}, "sub/only", false, true},
      {"deeper anchored not deeper", {{"sub", "/only\n"}}, "sub/x/only", false, false},
      {"deeper anchored not elsewhere", {{"sub", "/only\n"}}, "only", false, false},
      {"deeper middle slash", {{"sub", "x/y\n"}}, "sub/x/y", false, true},
      {"deeper name pattern", {{"a", "*.tmp\n"}}, "a/b/c.tmp", false, true},
      {"deeper file excludes its subfolder", {{"a", "b/\n"}}, "a/b/c.txt", false, true},
      {"shallower exclusion hides the deeper file", {{"", "a/\n"}, {"a", "!b.txt\n"}}, "a/b.txt", false, true},
  };
  return kRows;
}

TEST(GitReferenceTest, MatcherAgreesWithGitOnEveryRow) {
  std::string git = findGit();
  ASSERT_FALSE(git.empty()) << "git is needed as the reference (scripts/setup installs it)";
  std::vector<bool> fromGit = gitDecides(git, rows());
  ASSERT_EQ(fromGit.size(), rows().size());
  for (size_t i = 0; i < rows().size(); ++i) {
    const Row& row = rows()[i];
    SCOPED_TRACE(std::string(row.name) + ": " + row.path);
    EXPECT_EQ(walkDecides(row), row.excluded) << "our matcher";
    EXPECT_EQ(fromGit[i], row.excluded) << "git";
  }
}

}  // namespace
