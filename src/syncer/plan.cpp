// What a sync would do, found out without doing any of it. A preview reads the tree and (when
// there is one) the cache, and writes nothing: no request, no rename, no cache row.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "syncer/internal.h"
#include "syncer/syncer.h"
#include "db/database.h"
#include "walker/patterns.h"

namespace syncer {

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

base::Result<void> Preview(const Options& o, db::Manager* cache, const std::vector<autocorrect::Rename>& renames) {
  const std::string& absDir = o.Directory;
  const std::string& domain = o.Domain;
  base::Log("Scanning for files...");
  auto scan = walker::FindFilesExcept(absDir, o.Patterns);
  if (!scan) {
    return base::Error("error scanning directory " + absDir + ": " + scan.error().text(), scan.error());
  }
  const std::vector<walker::FileInfo>& found = scan->Files;
  base::Log("Found " + str(static_cast<int64_t>(found.size())) + " files in " + base::ShowName(absDir) + ".");
  if (scan->PatternsInForce) base::Log("Excluded " + str(scan->Excluded) + " files by patterns.");
  int64_t excluded = scan->Excluded;

  // Each file under the path it would have after the planned renames, in the order a scan
  // after those renames would find it.
  std::vector<previewItem> items;
  items.reserve(found.size());
  for (const walker::FileInfo& f : found) {
    auto rel = RelativePath(absDir, f.Path);
    if (!rel) {
      base::Log("Error getting relative path for " + base::ShowName(f.Path) + " (base: " + base::ShowName(absDir) +
                "): " + rel.error().text() + ". Skipping.");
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
  // Rows are read a chunk at a time, as the real run reads them.
  std::vector<std::string_view> paths;
  std::vector<base::Result<db::FileRecord>> recs;
  for (size_t i = 0; i < items.size(); ++i) {
    const previewItem& it = items[i];
    if (cache != nullptr && i % kLookupChunk == 0) {
      paths.clear();
      for (size_t j = i; j < std::min(items.size(), i + kLookupChunk); ++j) paths.push_back(items[j].abs);
      recs = cache->GetFileStatuses(domain, paths);
    }
    std::optional<db::FileRecord> row;
    if (cache != nullptr) {
      base::Result<db::FileRecord>& rec = recs[i % kLookupChunk];
      if (rec) {
        row = std::move(*rec);
      } else if (!rec.error().Is(db::ErrFileNotFound())) {
        base::Log("Error reading cache for " + base::ShowName(it.rel) + ": " + rec.error().text() + ". Skipping.");
        continue;
      }
    }
    std::string reason;
    switch (DecideFile(row ? &*row : nullptr, it.modTime, it.size, o.Rescan, it.modTimeNs)) {
      case FileFate::New: reason = "new"; break;
      case FileFate::Changed: reason = "changed"; break;
      case FileFate::Unfinished: reason = row->Status; break;
      case FileFate::Unchanged: ++unchanged; continue;
    }
    base::Log("Would upload " + base::ShowName(it.rel) + " (" + str(it.size) + " bytes, " + reason + ")");
    ++count;
    bytes += it.size;
  }
  base::Log("Dry run: " + str(count) + " files (" + base::FormatBytes(bytes) + ") would be uploaded, " + str(unchanged) +
            " unchanged, " + str(excluded) + " excluded.");
  return base::Ok();
}

}  // namespace syncer
