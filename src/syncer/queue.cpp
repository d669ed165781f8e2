// Building the upload queue: each file found by the scan judged against its cache row, new
// and changed ones recorded as PENDING, a few thousand at a time.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "db/database.h"
#include "syncer/internal.h"
#include "syncer/syncer.h"
#include "uploader/uploader.h"
#include "walker/walker.h"

namespace syncer {

namespace {

/// The file's modification time in nanoseconds since the epoch.
int64_t modTimeNs(const walker::FileInfo& f) { return f.ModTime * 1000000000LL + f.ModTimeNsec; }

/// Records the chunk's new files as PENDING in one transaction. Should that fail, each is
/// tried on its own, and those that still fail are logged, counted as unchecked and taken
/// out of the queue.
void recordNewFiles(db::Manager& m, const std::string& domain,
                    const std::vector<std::pair<size_t, const walker::FileInfo*>>& added, UploadQueue& q) {
  if (added.empty()) return;
  std::vector<db::NewFile> rows;
  rows.reserve(added.size());
  for (auto [at, f] : added) {
    rows.push_back(db::NewFile{f->Path, q.entries[at].RelativePath, f->ModTime, f->Size, modTimeNs(*f)});
  }
  if (m.AddFiles(domain, rows, db::kPending)) return;
  std::vector<bool> drop(q.entries.size(), false);
  bool any = false;
  for (auto [at, f] : added) {
    const std::string rel(q.entries[at].RelativePath);
    auto one = m.AddFile(domain, f->Path, rel, f->ModTime, f->Size, db::kPending, modTimeNs(*f));
    if (!one) {
      base::Log("Error adding file " + base::ShowName(rel) + " to cache: " + one.error().text() + ". Skipping.");
      ++q.unchecked;
      drop[at] = any = true;
    }
  }
  if (!any) return;
  size_t keep = 0;
  for (size_t i = 0; i < q.entries.size(); ++i) {
    if (drop[i]) continue;
    if (keep != i) q.entries[keep] = std::move(q.entries[i]);
    ++keep;
  }
  q.entries.resize(keep);
}

}  // namespace

UploadQueue BuildQueue(db::Manager& m, const std::string& domain, const std::string& absDir,
                       const std::vector<walker::FileInfo>& files, bool rescan, bool quiet, int64_t* unchanged) {
  // Lines about single files that went as planned; --quiet leaves them out.
  auto logFile = [quiet](const std::string& line) {
    if (!quiet) base::Log(line);
  };
  base::LogBatch logBatch;  // a line per known file: written in large pieces
  UploadQueue q;
  std::vector<std::string_view> paths;
  std::vector<std::pair<size_t, const walker::FileInfo*>> added;  // queue index, file
  for (size_t from = 0; from < files.size(); from += kLookupChunk) {
    const size_t to = std::min(files.size(), from + kLookupChunk);
    paths.clear();
    for (size_t i = from; i < to; ++i) paths.push_back(files[i].Path);
    std::vector<base::Result<db::FileRecord>> recs = m.GetFileStatuses(domain, paths);
    added.clear();
    for (size_t i = from; i < to; ++i) {
      const walker::FileInfo& f = files[i];
      auto relR = RelativePath(absDir, f.Path);
      if (!relR) {
        base::Log("Error getting relative path for " + base::ShowName(f.Path) + " (base: " + base::ShowName(absDir) +
                  "): " + relR.error().text() + ". Skipping.");
        continue;
      }
      const std::string& rel = *relR;
      bool maybeStored = false;
      const int64_t mtimeNs = modTimeNs(f);
      const base::Result<db::FileRecord>& rec = recs[i - from];
      if (!rec) {
        if (!rec.error().Is(db::ErrFileNotFound())) {
          base::Log("Error reading cache for " + base::ShowName(rel) + ": " + rec.error().text() + ". Skipping.");
          ++q.unchecked;
          continue;
        }
        // Recorded with the rest of the chunk, below.
        added.emplace_back(q.entries.size(), &f);
      } else if (rec->Status == db::kUploaded) {
        if (DecideFile(&*rec, f.ModTime, f.Size, rescan, mtimeNs) == FileFate::Unchanged) {
          if (!quiet) logFile("File " + base::ShowName(rel) + " already uploaded and unchanged. Skipping.");
          ++*unchanged;
          continue;
        }
        const std::string shown = base::ShowName(rel);
        // A copy read too soon after its last change (racily clean) is not trusted: it goes
        // again, replacing the stored one if the service has it.
        maybeStored = rec->MaybeStored;
        logFile("File " + shown + " was uploaded but changed (or --rescan forced). Marking as PENDING.");
        auto marked = m.UpdateFileStatus(domain, f.Path, db::kPending, f.ModTime, f.Size, "", mtimeNs, maybeStored);
        if (!marked) {
          base::Log("Error updating status for changed file " + shown + ": " + marked.error().text() + ". Skipping.");
          ++q.unchecked;
          continue;
        }
      } else {
        // PENDING, UPLOADING (an interrupted run), FAILED or anything else: not done yet. A run
        // killed while sending leaves UPLOADING, an interrupted one the error text, and every
        // outcome that left the service's copy unsettled the row's mark: each may have left a
        // copy on the service that nobody counted.
        const std::string shown = base::ShowName(rel);
        maybeStored =
            rec->Status == db::kUploading || rec->LastError == uploader::kInterrupted || rec->MaybeStored;
        logFile("File " + shown + " has status " + rec->Status + ". Adding to upload queue.");
        auto touched = m.UpdateFileTimes(domain, f.Path, f.ModTime, f.Size, mtimeNs);
        if (!touched) base::Log("Warning: could not update modtime/size for " + shown + ": " + touched.error().text());
      }
      // The relative path is almost always the tail of the absolute one: a view of it.
      std::string_view relView = f.Path;
      if (relView.size() > rel.size() && relView.ends_with(rel) && relView[relView.size() - rel.size() - 1] == '/') {
        relView = relView.substr(relView.size() - rel.size());
      } else {
        relView = q.names.emplace_back(rel);
      }
      q.entries.push_back(db::FileToUploadEntry{f.Path, relView, f.Size, maybeStored});
    }
    recordNewFiles(m, domain, added, q);
  }
  return q;
}

}  // namespace syncer
