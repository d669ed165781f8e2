// Building the upload queue: each file found by the scan judged against its cache row, new
// and changed ones recorded as PENDING, a few thousand at a time. A dry run makes the same
// decisions and records nothing.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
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

/// From this many scanned files on, their cache rows are read in one ordered pass over the
/// range of their paths instead of one look-up each: stepping through the cache's index in
/// order costs a fraction of a look-up per row. Below it, a few look-ups cost less than a
/// range that may hold many rows the scan did not find.
constexpr size_t kOrderedPassMin = 1024;

/// What the decision needs of a file's cache row.
struct knownRow {
  int64_t lastModified = 0, size = 0, modifiedNs = 0;
  int16_t status = -1;  // index into orderedPass::statuses; -1: the cache has no row
  bool hasNs = false, maybeStored = false, interrupted = false;
};

struct orderedPass {
  std::vector<knownRow> rows;  // by index of the scanned file
  std::vector<std::string> statuses;
};

/// Reads the cache rows of all `files` in one pass in the order of their paths. Nullopt when
/// the read fails or is cancelled: the caller then looks files up one by one, which tells
/// each failure for its file.
std::optional<orderedPass> readInOrder(db::Manager& m, const std::string& domain,
                                       const std::vector<walker::FileInfo>& files, const base::Cancel* cancel) {
  const size_t n = files.size();
  if (n == 0) return std::nullopt;
  // The walk orders each folder by name, which is the byte order of the whole paths unless a
  // name holds a byte below '/'; only then is an order of our own needed.
  auto byPath = [](const walker::FileInfo& a, const walker::FileInfo& b) { return a.Path < b.Path; };
  std::vector<uint32_t> order;
  if (!std::is_sorted(files.begin(), files.end(), byPath)) {
    if (n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    order.resize(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return files[a].Path < files[b].Path; });
  }
  auto at = [&](size_t k) -> size_t { return order.empty() ? k : order[k]; };

  orderedPass out;
  out.rows.resize(n);
  size_t k = 0;
  size_t seen = 0;
  bool stopped = false;
  auto read = m.ForEachFileInRange(domain, files[at(0)].Path, files[at(n - 1)].Path, [&](const db::FileRecord& rec) {
    if ((++seen & 4095) == 0 && cancel != nullptr && cancel->Fired()) {
      stopped = true;
      return false;
    }
    while (k < n && files[at(k)].Path < rec.AbsolutePath) ++k;
    for (size_t j = k; j < n && files[at(j)].Path == rec.AbsolutePath; ++j) {
      knownRow& r = out.rows[at(j)];
      auto known = std::find(out.statuses.begin(), out.statuses.end(), rec.Status);
      if (known == out.statuses.end()) {
        out.statuses.push_back(rec.Status);
        known = out.statuses.end() - 1;
      }
      r.status = static_cast<int16_t>(known - out.statuses.begin());
      r.lastModified = rec.LastModified;
      r.size = rec.Size;
      r.hasNs = rec.LastModifiedNs.has_value();
      r.modifiedNs = rec.LastModifiedNs.value_or(0);
      r.maybeStored = rec.MaybeStored;
      r.interrupted = rec.LastError == uploader::kInterrupted;
    }
    // Far more distinct statuses than the few the tool writes: not a cache this pass is for.
    return out.statuses.size() < 1000;
  });
  if (!read || stopped || out.statuses.size() >= 1000) return std::nullopt;
  return out;
}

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
  std::optional<orderedPass> pass;
  if (m != nullptr && files.size() >= kOrderedPassMin) pass = readInOrder(*m, domain, files, cancel);
  db::FileRecord known;  // a row of the ordered pass, as a look-up gives it
  for (size_t from = 0; from < files.size(); from += kLookupChunk) {
    if (cancel != nullptr && cancel->Fired()) break;
    const size_t to = std::min(files.size(), from + kLookupChunk);
    recs.clear();
    if (m != nullptr && !pass) {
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
      const db::FileRecord* row = nullptr;
      if (pass) {
        if (const knownRow& r = pass->rows[i]; r.status >= 0) {
          known.Status = pass->statuses[static_cast<size_t>(r.status)];
          known.LastModified = r.lastModified;
          known.Size = r.size;
          known.LastModifiedNs = r.hasNs ? std::optional<int64_t>(r.modifiedNs) : std::nullopt;
          known.MaybeStored = r.maybeStored;
          known.LastError = r.interrupted ? uploader::kInterrupted : "";
          row = &known;
        }
      } else if (m != nullptr) {
        base::Result<db::FileRecord>& rec = recs[i - from];
        if (rec) {
          row = &*rec;
        } else if (!rec.error().Is(db::ErrFileNotFound())) {
          events.Problem(FileProblem{FileProblem::Kind::Read, rel, rec.error()});
          ++q.unchecked;
          continue;
        }
      }
      const FileFate fate = DecideFile(row, f.ModTime, f.Size, rescan, mtimeNs);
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
