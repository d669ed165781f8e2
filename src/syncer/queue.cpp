// Building the upload queue: each file found by the scan judged against its cache row, new
// and changed ones recorded as PENDING, a few thousand at a time. A dry run makes the same
// decisions and records nothing.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
/// tried on its own, and those that still fail are told, counted as unchecked and taken
/// out of the queue.
void recordNewFiles(db::Manager& m, const std::string& domain,
                    const std::vector<std::pair<size_t, const walker::FileInfo*>>& added, UploadQueue& q,
                    SyncObserver& events) {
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
      events.Problem(FileProblem{FileProblem::Kind::Add, rel, one.error()});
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

UploadQueue BuildQueue(db::Manager* m, const std::string& domain, const std::string& absDir,
                       const std::vector<walker::FileInfo>& files, bool rescan, bool write, SyncObserver& events,
                       const base::Cancel* cancel, SyncSummary& sum) {
  UploadQueue q;
  std::vector<std::string_view> paths;
  std::vector<base::Result<db::FileRecord>> recs;
  std::vector<std::pair<size_t, const walker::FileInfo*>> added;  // queue index, file
  for (size_t from = 0; from < files.size(); from += kLookupChunk) {
    if (cancel != nullptr && cancel->Fired()) break;
    const size_t to = std::min(files.size(), from + kLookupChunk);
    recs.clear();
    if (m != nullptr) {
      paths.clear();
      for (size_t i = from; i < to; ++i) paths.push_back(files[i].Path);
      recs = m->GetFileStatuses(domain, paths);
    }
    added.clear();
    for (size_t i = from; i < to; ++i) {
      const walker::FileInfo& f = files[i];
      auto relR = RelativePath(absDir, f.Path);
      if (!relR) {
        events.Problem(FileProblem{FileProblem::Kind::Path, f.Path, relR.error()});
        continue;
      }
      const std::string& rel = *relR;
      const int64_t mtimeNs = modTimeNs(f);
      std::optional<db::FileRecord> row;
      if (m != nullptr) {
        base::Result<db::FileRecord>& rec = recs[i - from];
        if (rec) {
          row = std::move(*rec);
        } else if (!rec.error().Is(db::ErrFileNotFound())) {
          events.Problem(FileProblem{FileProblem::Kind::Read, rel, rec.error()});
          ++q.unchecked;
          continue;
        }
      }
      const FileFate fate = DecideFile(row ? &*row : nullptr, f.ModTime, f.Size, rescan, mtimeNs);
      events.Decided(FileDecision{rel, f.Size, fate, row ? row->Status : std::string()});
      // A run killed while sending leaves UPLOADING, an interrupted one the error text, and
      // every outcome that left the service's copy unsettled the row's mark: each may have left
      // a copy on the service that nobody counted.
      bool maybeStored = false;
      switch (fate) {
        case FileFate::Unchanged: ++sum.Unchanged; continue;
        case FileFate::New:
          // Recorded with the rest of the chunk, below.
          if (write) added.emplace_back(q.entries.size(), &f);
          break;
        case FileFate::Changed:
          // A copy read too soon after its last change (racily clean) is not trusted: it goes
          // again, replacing the stored one if the service has it.
          maybeStored = row->MaybeStored;
          if (write) {
            auto marked = m->UpdateFileStatus(domain, f.Path, db::kPending, f.ModTime, f.Size, "", mtimeNs, maybeStored);
            if (!marked) {
              events.Problem(FileProblem{FileProblem::Kind::Mark, rel, marked.error()});
              ++q.unchecked;
              continue;
            }
          }
          break;
        case FileFate::Unfinished:
          maybeStored = row->Status == db::kUploading || row->LastError == uploader::kInterrupted || row->MaybeStored;
          if (write) {
            auto touched = m->UpdateFileTimes(domain, f.Path, f.ModTime, f.Size, mtimeNs);
            if (!touched) events.Problem(FileProblem{FileProblem::Kind::Touch, rel, touched.error()});
          }
          break;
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
    if (write && m != nullptr) recordNewFiles(*m, domain, added, q, events);
  }
  sum.Unchecked += q.unchecked;
  return q;
}

}  // namespace syncer
