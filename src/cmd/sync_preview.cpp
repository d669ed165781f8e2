// What a sync would do, found out without doing any of it, and the patterns that leave files
// out of a sync. A preview reads the tree and (when there is one) the cache, and writes nothing:
// no request, no rename, no cache row.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "base/sys.h"
#include "cmd/status.h"
#include "cmd/sync_internal.h"
#include "db/database.h"
#include "walker/patterns.h"

namespace cmd {

namespace {

std::string str(int64_t n) { return std::to_string(n); }

// The folders and name of a relative path, compared the way the walk orders entries: folder by
// folder, each name by its bytes.
std::vector<std::string> segments(const std::string& rel) { return base::Split(rel, '/'); }

struct previewItem {
  std::vector<std::string> order;  // segments of the path shown
  std::string rel;                 // as it would be after the planned renames
  std::string abs;
  int64_t modTime = 0, size = 0;
  int64_t modTimeNs = 0;  // the whole modification time in nanoseconds
};

}  // namespace

FileFate decideFile(const db::FileRecord* row, int64_t modTime, int64_t size, bool rescan,
                    std::optional<int64_t> modTimeNs) {
  if (row == nullptr) return FileFate::New;
  if (row->Status != db::kUploaded) return FileFate::Unfinished;  // PENDING, UPLOADING, FAILED, anything else
  if (rescan || modTime != row->LastModified || size != row->Size) return FileFate::Changed;
  if (modTimeNs && db::ChangedWithinSecond(*row, *modTimeNs)) return FileFate::Changed;
  return FileFate::Unchanged;
}

base::Result<ignore::List> commandLinePatterns(const std::vector<std::string>& excludeFrom,
                                               const std::vector<std::string>& excludes,
                                               const std::vector<std::string>& includes) {
  ignore::List out;
  for (const std::string& file : excludeFrom) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return base::ErrnoError("failed to read --exclude-from file " + file, errno);
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return base::ErrnoError("failed to read --exclude-from file " + file, errno);
    base::Result<ignore::List> l = ignore::ParseList(text.str(), "");
    if (!l) return l.error().Wrap(file);
    for (ignore::Pattern& p : l->Patterns) out.Patterns.push_back(std::move(p));
  }
  for (const std::string& p : excludes) {
    TRY_ASSIGN(ignore::Pattern parsed, ignore::ParsePattern(p));
    out.Patterns.push_back(std::move(parsed));
  }
  for (const std::string& p : includes) {
    base::Result<ignore::Pattern> parsed = ignore::ParsePattern("!" + p);
    // Report the pattern as the user gave it, without the "!" we put in front.
    if (!parsed) return ignore::ParsePattern(p).error();
    out.Patterns.push_back(std::move(*parsed));
  }
  return out;
}

base::Result<void> checkRootPatterns(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Ok();  // the directory checks that follow say what is wrong
  base::Result<std::optional<ignore::List>> l = ignore::ReadListAt(fd, "", base::CleanPath(dir));
  ::close(fd);
  if (!l) return l.error();
  return base::Ok();
}

base::Result<void> previewUploads(db::Manager* cache, const std::string& domain, const std::string& absDir,
                                  const ignore::List& patterns, const std::vector<autocorrect::Rename>& renames,
                                  bool rescan) {
  base::Log("Scanning for files...");
  auto scan = walker::FindFilesExcept(absDir, patterns);
  if (!scan) {
    return base::Error("error scanning directory " + absDir + ": " + scan.error().text(), scan.error());
  }
  const std::vector<walker::FileInfo>* found = &scan->Files;
  base::Log("Found " + str(static_cast<int64_t>(found->size())) + " files in " + base::ShowName(absDir) + ".");
  if (scan->PatternsInForce) base::Log("Excluded " + str(scan->Excluded) + " files by patterns.");
  int64_t excluded = scan->Excluded;

  // Each file under the path it would have after the planned renames, in the order a scan
  // after those renames would find it.
  std::vector<previewItem> items;
  items.reserve(found->size());
  for (const walker::FileInfo& f : *found) {
    auto rel = relativePath(absDir, f.Path);
    if (!rel) {
      base::Log("Error getting relative path for " + base::ShowName(f.Path) + " (base: " + base::ShowName(absDir) + "): " + rel.error().text() +
                ". Skipping.");
      continue;
    }
    std::string shown = autocorrect::MapPath(renames, *rel);
    std::string abs = shown == *rel ? f.Path : base::JoinPath(absDir, shown);
    items.push_back(previewItem{segments(shown), std::move(shown), std::move(abs), f.ModTime, f.Size,
                                f.ModTime * 1000000000LL + f.ModTimeNsec});
  }
  if (!renames.empty()) {
    std::stable_sort(items.begin(), items.end(),
                     [](const previewItem& a, const previewItem& b) { return a.order < b.order; });
  }

  int64_t count = 0, bytes = 0, unchanged = 0;
  for (const previewItem& it : items) {
    std::optional<db::FileRecord> row;
    if (cache != nullptr) {
      auto rec = cache->GetFileStatus(domain, it.abs);
      if (rec) {
        row = std::move(*rec);
      } else if (!rec.error().Is(db::ErrFileNotFound())) {
        base::Log("Error reading cache for " + base::ShowName(it.rel) + ": " + rec.error().text() + ". Skipping.");
        continue;
      }
    }
    std::string reason;
    switch (decideFile(row ? &*row : nullptr, it.modTime, it.size, rescan, it.modTimeNs)) {
      case FileFate::New: reason = "new"; break;
      case FileFate::Changed: reason = "changed"; break;
      case FileFate::Unfinished: reason = row->Status; break;
      case FileFate::Unchanged: ++unchanged; continue;
    }
    base::Log("Would upload " + base::ShowName(it.rel) + " (" + str(it.size) + " bytes, " + reason + ")");
    ++count;
    bytes += it.size;
  }
  base::Log("Dry run: " + str(count) + " files (" + formatBytes(bytes) + ") would be uploaded, " + str(unchanged) +
            " unchanged, " + str(excluded) + " excluded.");
  return base::Ok();
}

}  // namespace cmd
