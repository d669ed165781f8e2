#include "autocorrect/autocorrect.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "autocorrect/internal.h"
#include "base/strings.h"
#include "base/sys.h"
#include "sanitize/sanitize.h"

namespace autocorrect {


namespace {

constexpr int kMaxCandidates = 9999;

// The longest name a Linux file system takes, in bytes. A proposal longer than this could
// never be created: every candidate would fail with ENAMETOOLONG and look taken.
constexpr size_t kNameMax = 255;

// The longest counter uniqueTarget appends ("-9999").
constexpr size_t kCounterRoom = 5;

// The longest prefix of `stem` of at most `room` bytes that ends on a character boundary;
// a byte that is not part of valid UTF-8 counts as a character of its own.
std::string cutStem(const std::string& stem, size_t room) {
  if (stem.size() <= room) return stem;
  size_t end = 0;
  while (end < stem.size()) {
    char32_t r;
    size_t n = std::max<size_t>(base::DecodeRune(stem, end, &r), 1);
    if (end + n > room) break;
    end += n;
  }
  return stem.substr(0, end);
}

// stem + tail, the stem shortened so that the whole fits in one name; nullopt when not even
// one character of the stem would be left.
std::optional<std::string> fitName(const std::string& stem, const std::string& tail) {
  if (tail.size() >= kNameMax) return std::nullopt;
  std::string cut = cutStem(stem, kNameMax - tail.size());
  if (cut.empty()) return std::nullopt;
  return cut + tail;
}

// The part of a name from its last "." on, dot included; "" without a dot.
std::string extensionOf(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// A name typed in place of a proposal must stay a single entry of the same folder.
bool isSingleName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// An open folder, closed when it goes out of scope.
class DirFd {
 public:
  explicit DirFd(int fd) : fd_(fd) {}
  ~DirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens the folder `relDir` below root one name at a time, never following a link below the
// root: a path of any length is reached with one descriptor held at a time. -1 with errno
// set on failure.
int openDirBelow(const std::string& root, const std::string& relDir) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  int fd = ::open(root.c_str(), kFlags);
  if (relDir.empty() || relDir == ".") return fd;
  for (const std::string& seg : base::Split(relDir, '/')) {
    if (fd < 0) return -1;
    if (seg.empty()) continue;
    int next = ::openat(fd, seg.c_str(), kFlags | O_NOFOLLOW);
    int err = errno;
    ::close(fd);
    errno = err;
    fd = next;
  }
  return fd;
}

// Renames within one folder without replacing: an entry that appeared at the target since it
// was found free is kept, and the rename fails with EEXIST instead.
int renameNoReplace(int dirFd, const std::string& from, const std::string& to) {
  if (::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // The file system cannot refuse a replacement; the free-name check has to do.
  return ::renameat(dirFd, from.c_str(), dirFd, to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::string defaultSuffix() {
  unsigned char buf[3];
  if (RAND_bytes(buf, sizeof buf) != 1) return "00000";
  return base::Hex(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf)).substr(0, 5);
}

const base::Error& ErrCancelled() {
  static const base::Error err("autocorrect cancelled by user");
  return err;
}

bool IsQuit(const base::Error& e) { return e.SameAs(ErrCancelled()); }

base::Result<Mode> ParseMode(const std::string& raw) {
  std::string mode = base::ToLowerASCII(base::TrimSpace(raw));
  if (mode.empty() || mode == "off") return Mode::Off;
  if (mode == "auto") return Mode::Auto;
  if (mode == "interactive") return Mode::Interactive;
  return base::Error("invalid --autocorrect value " + base::Quote(raw) + " (want auto or interactive)");
}

std::optional<std::string> repairBase(const std::string& name) {
  // Judge the name as the only folder of a path whose file name is already fine.
  static const std::string kPlaceholder = "/x.y";
  sanitize::AliasResult res = sanitize::Alias(name + kPlaceholder);
  if (res.Verdict == sanitize::Verdict::Unrepairable) return std::nullopt;
  std::string out = res.Alias;
  if (out.size() >= kPlaceholder.size() && base::HasSuffix(out, kPlaceholder)) out.resize(out.size() - kPlaceholder.size());
  return out;
}

std::string withSuffix(const std::string& name, const std::string& suffix) {
  std::string ext = extensionOf(name);
  return name.substr(0, name.size() - ext.size()) + "-" + suffix + ext;
}

namespace {

// `rel` with its leading `from` (the whole path or a folder of it) replaced by `to`.
bool replacePrefix(std::string& rel, const std::string& from, const std::string& to) {
  if (rel == from) {
    rel = to;
    return true;
  }
  if (rel.size() > from.size() && rel.compare(0, from.size(), from) == 0 && rel[from.size()] == '/') {
    rel = to + rel.substr(from.size());
    return true;
  }
  return false;
}

}  // namespace

std::string MapPath(const std::vector<Rename>& renames, std::string rel) {
  for (const Rename& r : renames) replacePrefix(rel, r.RelFrom, r.RelTo);
  return rel;
}

std::string UnmapPath(const std::vector<Rename>& renames, std::string rel) {
  for (auto it = renames.rbegin(); it != renames.rend(); ++it) replacePrefix(rel, it->RelTo, it->RelFrom);
  return rel;
}

std::optional<std::string> fittedWithSuffix(const std::string& name, const std::string& suffix) {
  std::string ext = extensionOf(name);
  std::string tail = "-" + suffix + ext;
  // Room is kept for a counter too, so that a taken proposal still has free candidates.
  if (tail.size() + kCounterRoom >= kNameMax) return std::nullopt;
  return fitName(name.substr(0, name.size() - ext.size()), tail);
}

base::Result<std::string> uniqueTarget(const std::string& root, const std::string& rel,
                                       const std::vector<Rename>* planned) {
  // Every candidate lies in the folder of `rel`; on disk it is asked relative to that folder,
  // so a deep path is no obstacle. A plan looks through renames not yet done, by path.
  DirFd parentFd(planned == nullptr ? openDirBelow(root, base::DirName(rel)) : -1);
  auto isFree = [&](const std::string& candidate) {
    std::string onDisk = candidate;
    if (planned != nullptr) {
      onDisk = UnmapPath(*planned, candidate);
      // What stands at that place on disk now would have been moved elsewhere.
      if (MapPath(*planned, onDisk) != candidate) return true;
    }
    struct stat st {};
    if (parentFd.get() < 0) return ::lstat(base::JoinPath(root, onDisk).c_str(), &st) != 0 && errno == ENOENT;
    return ::fstatat(parentFd.get(), base::BaseName(candidate).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
           errno == ENOENT;
  };
  if (isFree(rel)) return rel;
  std::string parent = base::DirName(rel);
  std::string name = base::BaseName(rel);
  std::string ext = extensionOf(name);
  std::string stem = name.substr(0, name.size() - ext.size());
  for (int n = 1; n <= kMaxCandidates; ++n) {
    // A name near the limit gives up the end of its stem to the counter.
    std::optional<std::string> fitted = fitName(stem, base::Sprintf("-%d%s", n, ext.c_str()));
    if (!fitted) break;
    std::string candidate = base::JoinPath(parent, *fitted);
    if (isFree(candidate)) return candidate;
  }
  return base::Error("could not find a free name for " + rel);
}

base::Result<void> decideAndApply(const std::string& root, const std::string& rel, const std::string& proposed,
                                  bool isDir, const std::string& reason, Mode mode,
                                  Dialogue& dialogue, Report& report, bool planOnly) {
  Rename proposal{rel, proposed, isDir, reason};
  if (mode == Mode::Off) {
    report.Skipped.push_back(std::move(proposal));
    return base::Ok();
  }
  std::string target = proposed;
  if (planOnly) {
    TRY_ASSIGN(std::string free, uniqueTarget(root, target, &report.Renamed));
    if (base::JoinPath(root, rel) == base::JoinPath(root, free)) return base::Ok();
    report.Renamed.push_back(Rename{rel, free, isDir, reason});
    return base::Ok();
  }
  if (mode == Mode::Interactive && !dialogue.renameAll) {
    if (dialogue.prompter == nullptr) return base::Error("interactive autocorrect needs a prompter");
    Answer answer = dialogue.prompter->Ask(proposal);
    if (answer.quit) return ErrCancelled();
    if (answer.apply && answer.all) dialogue.renameAll = true;
    if (!answer.apply) {
      report.Skipped.push_back(std::move(proposal));
      return base::Ok();
    }
    if (!answer.newName.empty()) {
      // Never let an answer move an entry to another folder, or out of the tree.
      if (!isSingleName(answer.newName)) {
        return base::Error("invalid new name " + base::Quote(answer.newName) + " for " + rel);
      }
      target = base::JoinPath(base::DirName(rel), answer.newName);
    }
  }

  TRY_ASSIGN(std::string free, uniqueTarget(root, target));
  if (base::JoinPath(root, rel) == base::JoinPath(root, free)) return base::Ok();
  DirFd parentFd(openDirBelow(root, base::DirName(rel)));
  int err = parentFd.get() < 0 ? errno : renameNoReplace(parentFd.get(), base::BaseName(rel), base::BaseName(free));
  if (err != 0) {
    base::Error cause = base::ErrnoError("", err);
    return cause.Wrap("rename " + rel + " -> " + free);
  }
  report.Renamed.push_back(Rename{rel, free, isDir, reason});
  return base::Ok();
}

namespace {

// An empty folder is renamed as any other (it may be filled later). One that cannot be read
// here (a path too long to name at once) is taken as empty: renamed, as it always was.
bool emptyFolder(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return true;
  bool empty = true;
  while (const struct dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

// A folder before all of its ancestors, so renaming it never changes a path still to come.
bool deeperFirst(const std::string& a, const std::string& b) {
  auto da = std::count(a.begin(), a.end(), '/'), db = std::count(b.begin(), b.end(), '/');
  if (da != db) return da > db;
  return a > b;
}

// Run and Plan: with `planOnly` nothing on disk changes. Both judge the patterns on the
// names as found (the walk that filled `found` did) and list the files under the paths they
// have (or would have) after the folder renames.
RunOutcome runFound(const std::string& root, Findings found, Mode mode, Prompter* prompter, bool planOnly,
                    const SuffixSource& suffix) {
  if (mode == Mode::Interactive && prompter == nullptr && !planOnly) {
    return {std::nullopt, base::Error("interactive autocorrect needs a prompter")};
  }

  Report report;
  Dialogue dialogue{prompter};
  std::vector<std::string>& dirs = found.Dirs;
  std::vector<std::string>& files = found.Files;
  std::sort(dirs.begin(), dirs.end(), deeperFirst);
  std::sort(files.begin(), files.end());
  for (const std::string& rel : dirs) {
    std::string name = base::BaseName(rel);
    if (sanitize::ValidSegment(name)) continue;
    std::optional<std::string> repaired = repairBase(name);
    if (!repaired) {
      report.Unfixable.push_back(Problem{rel, "folder name has no usable characters"});
      continue;
    }
    // Should a repair ever lengthen a name past the limit, the end goes.
    std::string proposed = base::JoinPath(base::DirName(rel), cutStem(*repaired, kNameMax));
    auto done = decideAndApply(root, rel, proposed, true, "unsupported characters in folder name", mode, dialogue,
                               report, planOnly);
    if (!done) return {std::move(report), done.error()};
  }

  // The file paths carry the folders' new names.
  if (!report.Renamed.empty()) {
    for (std::string& rel : files) rel = MapPath(report.Renamed, std::move(rel));
    std::sort(files.begin(), files.end());
  }
  for (const std::string& rel : files) {
    std::string name = base::BaseName(rel);
    if (sanitize::ValidFileName(name)) continue;
    sanitize::FileNameResult fixed = sanitize::FileName(name);
    if (fixed.verdict == sanitize::Verdict::Unrepairable) {
      report.Unfixable.push_back(Problem{rel, fixed.reason});
      continue;
    }
    std::optional<std::string> newName = fittedWithSuffix(fixed.name, suffix());
    if (!newName) {
      report.Unfixable.push_back(Problem{rel, kTooLongReason});
      continue;
    }
    std::string proposed = base::JoinPath(base::DirName(rel), *newName);
    auto done = decideAndApply(root, rel, proposed, false, fixed.reason, mode, dialogue, report, planOnly);
    if (!done) return {std::move(report), done.error()};
  }
  return {std::move(report), std::nullopt};
}

// The check with its own walks, listing before any folder is renamed: the patterns judge the
// names as the user wrote them, and a file keeps that verdict when its folder gets a new name.
RunOutcome run(const std::string& root, Mode mode, Prompter* prompter, bool planOnly,
               const ignore::List& patterns, const SuffixSource& suffix) {
  if (mode == Mode::Interactive && prompter == nullptr && !planOnly) {
    return {std::nullopt, base::Error("interactive autocorrect needs a prompter")};
  }
  auto dirs = collectDirs(root, patterns);
  if (!dirs) return {std::nullopt, dirs.error()};
  auto files = collectFiles(root, patterns);
  if (!files) return {std::nullopt, files.error()};
  Findings found;
  for (std::string& rel : *dirs) {
    if (Rejected(base::BaseName(rel), true)) found.Dirs.push_back(std::move(rel));
  }
  std::vector<std::string_view> kept(files->begin(), files->end());
  DropFoldersWithNothingKept(root, found, kept);
  for (std::string& rel : *files) {
    if (Rejected(base::BaseName(rel), false)) found.Files.push_back(std::move(rel));
  }
  return runFound(root, std::move(found), mode, prompter, planOnly, suffix);
}

}  // namespace

void DropFoldersWithNothingKept(const std::string& root, Findings& found,
                                const std::vector<std::string_view>& keptFiles) {
  if (found.Dirs.empty()) return;
  const std::unordered_set<std::string_view> rejected(found.Dirs.begin(), found.Dirs.end());
  std::unordered_set<std::string_view> holding;
  for (std::string_view rel : keptFiles) {
    for (size_t end = rel.rfind('/'); end != std::string_view::npos;
         end = end == 0 ? std::string_view::npos : rel.rfind('/', end - 1)) {
      const std::string_view dir = rel.substr(0, end);
      if (rejected.contains(dir)) holding.insert(dir);
    }
  }
  std::erase_if(found.Dirs, [&](const std::string& dir) {
    return !holding.contains(dir) && !emptyFolder(base::JoinPath(root, dir));
  });
}

bool Rejected(std::string_view name, bool isDir) {
  return isDir ? !sanitize::ValidSegment(name) : !sanitize::ValidFileName(name);
}

RunOutcome Run(const std::string& root, Mode mode, Prompter* prompter, const ignore::List& patterns,
               const SuffixSource& suffix) {
  return run(root, mode, prompter, false, patterns, suffix);
}

RunOutcome Plan(const std::string& root, Mode mode, const ignore::List& patterns,
                const SuffixSource& suffix) {
  return run(root, mode, nullptr, true, patterns, suffix);
}

RunOutcome Run(const std::string& root, Findings found, Mode mode, Prompter* prompter, const SuffixSource& suffix) {
  return runFound(root, std::move(found), mode, prompter, false, suffix);
}

RunOutcome Plan(const std::string& root, Findings found, Mode mode, const SuffixSource& suffix) {
  return runFound(root, std::move(found), mode, nullptr, true, suffix);
}

}  // namespace autocorrect
