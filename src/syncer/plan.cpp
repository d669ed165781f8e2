// The plan of a run, shared by the real run and the dry run: the scan judges the patterns on
// the names as the user sees them on disk, before the name check renames anything, and each
// kept file then moves with the renames to the path it will be sent under. A file excluded
// under its old name stays excluded, and a file kept stays kept, whatever its new name
// would match. A dry run stops after the cache decisions and changes nothing.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/sys.h"
#include "db/database.h"
#include "syncer/internal.h"
#include "syncer/syncer.h"
#include "walker/patterns.h"

namespace syncer {
namespace {

/// Answers, for each entry a scan meets, whether it is in the scope and whether a folder
/// outside it must be entered to reach something that is.
class ScopeIndex {
 public:
  explicit ScopeIndex(const Scope* s) : all_(s == nullptr) {
    if (all_) return;
    for (const auto& d : s->Folders) {
      if (d.empty()) {
        all_ = true;
        return;
      }
      trees_.insert(d);
      addWay(d);
    }
    for (const auto& f : s->Files) {
      files_.insert(f);
      addWay(f);
    }
  }

  /// True when the entry is in the scope: named, or below a folder named.
  bool Takes(std::string_view rel, bool isDir) const {
    if (all_) return true;
    if (!isDir && files_.contains(std::string(rel))) return true;
    for (std::string_view p = rel;;) {
      if (trees_.contains(std::string(p))) return true;
      const size_t slash = p.rfind('/');
      if (slash == std::string_view::npos) return false;
      p = p.substr(0, slash);
    }
  }
  /// True when a folder outside the scope leads to something in it.
  bool Enters(std::string_view rel) const { return all_ || way_.contains(std::string(rel)); }

 private:
  void addWay(const std::string& rel) {
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
      way_.insert(rel.substr(0, slash));
    }
  }
  bool all_;
  std::unordered_set<std::string> trees_, files_, way_;
};

}  // namespace

base::Result<ScanResult> Scan(const Options& o) {
  const std::string& root = o.Directory;
  auto fail = [&](const base::Error& e) {
    return base::Error("error scanning directory " + root + ": " + e.text(), e);
  };
  ScanResult out;
  out.Counts.Directory = root;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return fail(base::ErrnoError("lstat " + root, errno));
  if (!S_ISDIR(st.st_mode)) {
    auto found = walker::FindFiles(root);
    if (!found) return fail(found.error());
    out.Files = std::move(*found);
    out.Counts.PatternsInForce = !o.Patterns.Patterns.empty();
  } else {
    auto filter = walker::BeginFilter(root, o.Patterns);
    if (!filter) return fail(filter.error());
    const ScopeIndex scope(o.Within);
    if (o.OnFolder && scope.Takes("", true)) o.OnFolder("");
    auto walked = walker::WalkExcept(
        root, *filter,
        [&](const walker::Entry& e) {
          // After an interrupt no further folder is entered, so the walk ends soon.
          if (e.IsDir) {
            if (o.Cancel != nullptr && o.Cancel->Fired()) return false;
            if (!scope.Takes(e.Rel, true)) return scope.Enters(e.Rel);
            if (autocorrect::Rejected(e.Name, true)) out.Names.Dirs.emplace_back(e.Rel);
            if (o.OnFolder) o.OnFolder(std::string(e.Rel));
            return true;
          }
          if (!scope.Takes(e.Rel, false)) return false;
          if (auto f = walker::RegularFile(e)) {
            if (autocorrect::Rejected(e.Name, false)) out.Names.Files.emplace_back(e.Rel);
            out.Files.push_back(std::move(*f));
          }
          return false;
        },
        [&](const walker::Entry& e) {
          if (scope.Takes(e.Rel, false) && walker::RegularFile(e)) {
            out.Excluded.emplace_back(e.Rel);
            out.ExcludedBy.push_back(filter->ExcludedBy());
          }
          return false;
        });
    if (!walked) return fail(walked.error());
    out.Counts.PatternsInForce = filter->InForce();
    if (!out.Names.Dirs.empty()) {
      // Each path is the cleaned root, "/" and the path below it.
      const std::string clean = base::CleanPath(root);
      const size_t skip = clean.size() + (clean == "/" ? 0 : 1);
      std::vector<std::string_view> kept;
      kept.reserve(out.Files.size());
      for (const auto& f : out.Files) {
        if (f.Path.size() > skip) kept.push_back(std::string_view(f.Path).substr(skip));
      }
      autocorrect::DropFoldersWithNothingKept(root, out.Names, kept);
    }
  }
  if (o.Cancel != nullptr && o.Cancel->Fired()) return Interrupted();
  out.Counts.Found = static_cast<int64_t>(out.Files.size());
  out.Counts.Excluded = static_cast<int64_t>(out.Excluded.size());
  return out;
}

void TellScan(const ScanResult& scan, SyncObserver& events, SyncSummary& sum) {
  events.Scanning();
  for (size_t i = 0; i < scan.Excluded.size(); ++i) {
    events.Excluded(scan.Excluded[i], i < scan.ExcludedBy.size() ? scan.ExcludedBy[i] : std::string());
  }
  sum.Found = scan.Counts.Found;
  sum.Excluded = scan.Counts.Excluded;
  sum.Scanned = true;
  events.Scanned(scan.Counts);
}

void ApplyRenames(const std::string& absDir, const std::vector<autocorrect::Rename>& renames,
                  std::vector<walker::FileInfo>& files) {
  if (renames.empty()) return;
  struct placed {
    std::vector<std::string> order;  // the path's folders and name, compared as a walk orders them
    walker::FileInfo file;
  };
  std::vector<placed> moved;
  moved.reserve(files.size());
  for (walker::FileInfo& f : files) {
    auto rel = RelativePath(absDir, f.Path);
    std::string to = rel ? autocorrect::MapPath(renames, *rel) : std::string();
    if (rel && to != *rel) f.Path = base::JoinPath(absDir, to);
    moved.push_back(placed{rel ? base::Split(to, '/') : std::vector<std::string>{}, std::move(f)});
  }
  std::stable_sort(moved.begin(), moved.end(), [](const placed& a, const placed& b) { return a.order < b.order; });
  for (size_t i = 0; i < files.size(); ++i) files[i] = std::move(moved[i].file);
}

base::Result<void> Preview(const Options& o, db::Manager* cache, const std::vector<walker::FileInfo>& files,
                           SyncObserver& events, SyncSummary& sum) {
  sum.DryRun = true;
  UploadQueue queue = BuildQueue(cache, o.Domain, o.Directory, files, o.Rescan, false, events, o.Cancel, sum);
  if (o.Cancel != nullptr && o.Cancel->Fired()) return Interrupted();
  sum.Queued = static_cast<int64_t>(queue.entries.size());
  for (const auto& e : queue.entries) sum.QueuedBytes += e.Size;
  events.Queued(sum.Queued, sum.QueuedBytes);
  return base::Ok();
}

}  // namespace syncer
