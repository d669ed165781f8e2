#include "syncer/syncer.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "db/database.h"
#include "syncer/internal.h"
#include "syncer/recorder.h"
#include "uploader/uploader.h"

namespace syncer {

base::Error Interrupted() { return base::Error("interrupted", base::Cancel::Err()); }

base::Result<void> Carry(const Options& o, db::Manager& m, const std::vector<walker::FileInfo>& files,
                         SyncObserver& events, SyncSummary& sum) {
  // A run without its own cancellation signal is never interrupted.
  base::Cancel never;
  const base::Cancel& cancel = o.Cancel != nullptr ? *o.Cancel : never;
  // Files that could not be checked may be new or changed: a run that left them out has not
  // done its job, even when everything it did send arrived.
  auto uncheckedError = [&]() -> base::Result<void> {
    if (sum.Unchecked == 0) return base::Ok();
    return base::Error(base::Sprintf("%lld files could not be checked against the cache; see the log",
                                     static_cast<long long>(sum.Unchecked)));
  };
  if (files.empty()) return base::Ok();

  // The queue's paths point into `files`, which outlives the uploads.
  UploadQueue queue = BuildQueue(&m, o.Domain, o.Directory, files, o.Rescan, true, events, &cancel, sum);
  if (cancel.Fired()) {
    sum.Interrupted = true;
    return Interrupted();
  }
  sum.Queued = static_cast<int64_t>(queue.entries.size());
  for (const auto& e : queue.entries) sum.QueuedBytes += e.Size;
  events.Queued(sum.Queued, sum.QueuedBytes);
  if (queue.entries.empty()) return uncheckedError();

  // Every status an upload leaves goes to the cache through this.
  CacheRecorder recorder(m, o.Domain);
  std::unique_ptr<uploader::Uploader> up =
      o.Transports ? uploader::NewUploader(o.UploadURL, o.Domain, o.Token, &recorder, o.Transports)
                   : uploader::NewUploaderWithURL(o.UploadURL, o.Domain, o.Token, &recorder, uploader::UploadLimits());
  up->SetOverwrite(o.Overwrite);
  up->SetRateLimit(o.Rate);
  sum.UploadsRan = true;
  base::Result<void> uploaded = DispatchUploads(queue.entries, o.Concurrency, *up, cancel, events, &m, o.Domain, sum);
  if (!uploaded || cancel.Fired()) return uploaded;
  return uncheckedError();
}

base::Result<void> Run(const Options& o, db::Manager& m, SyncObserver& events, SyncSummary& sum) {
  auto scan = Scan(o);
  if (!scan) {
    events.Scanning();
    return scan.error();
  }
  TellScan(*scan, events, sum);
  return Carry(o, m, scan->Files, events, sum);
}

FileFate DecideFile(const db::FileRecord* row, int64_t modTime, int64_t size, bool rescan,
                    std::optional<int64_t> modTimeNs) {
  if (row == nullptr) return FileFate::New;
  if (row->Status != db::kUploaded) return FileFate::Unfinished;  // PENDING, UPLOADING, FAILED, anything else
  if (rescan || modTime != row->LastModified || size != row->Size) return FileFate::Changed;
  if (modTimeNs && db::ChangedWithinSecond(*row, *modTimeNs)) return FileFate::Changed;
  if (row->MaybeStored) return FileFate::Changed;  // read while a rewrite could go unseen
  return FileFate::Unchanged;
}

base::Result<std::string> RelativePath(const std::string& base, const std::string& target) {
  // The common case: the walker joins names below the cleaned root.
  if (base != "/" && target.size() > base.size() + 1 && base::HasPrefix(target, base) && target[base.size()] == '/') {
    return target.substr(base.size() + 1);
  }
  std::string b = base::CleanPath(base);
  std::string t = base::CleanPath(target);
  if ((b.front() == '/') != (t.front() == '/')) {
    return base::Error("Rel: can't make " + target + " relative to " + base);
  }
  if (b == t) return std::string(".");
  auto parts = [](const std::string& p) {
    std::vector<std::string> out;
    for (auto& s : base::Split(p, '/')) {
      if (!s.empty() && s != ".") out.push_back(s);
    }
    return out;
  };
  std::vector<std::string> bp = parts(b), tp = parts(t);
  size_t common = 0;
  while (common < bp.size() && common < tp.size() && bp[common] == tp[common]) ++common;
  for (size_t i = common; i < bp.size(); ++i) {
    if (bp[i] == "..") return base::Error("Rel: can't make " + target + " relative to " + base);
  }
  std::string out;
  for (size_t i = common; i < bp.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < tp.size(); ++i) {
    if (!out.empty()) out += '/';
    out += tp[i];
  }
  return out;
}

}  // namespace syncer
