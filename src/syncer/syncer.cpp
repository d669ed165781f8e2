#include "syncer/syncer.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/interrupt.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "db/database.h"
#include "syncer/internal.h"
#include "syncer/recorder.h"
#include "uploader/uploader.h"
#include "walker/patterns.h"

namespace syncer {

namespace {

std::string str(int64_t n) { return std::to_string(n); }

}  // namespace

base::Result<void> Run(const Options& o, db::Manager& m, SyncObserver& events, SyncSummary& sum) {
  const std::string& absDir = o.Directory;
  // Every status an upload leaves goes to the cache through this.
  CacheRecorder recorder(m, o.Domain);
  std::unique_ptr<uploader::Uploader> up =
      o.Transports ? uploader::NewUploader(o.UploadURL, o.Domain, o.Token, &recorder, o.Transports)
                   : uploader::NewUploaderWithURL(o.UploadURL, o.Domain, o.Token, &recorder, uploader::UploadLimits());
  up->SetOverwrite(o.Overwrite);
  up->SetRateLimit(o.Rate);

  base::Log("Scanning for files...");
  auto found = walker::FindFilesExcept(absDir, o.Patterns);
  if (!found) {
    return base::Error("error scanning directory " + absDir + ": " + found.error().text(), found.error());
  }
  std::vector<walker::FileInfo> files = std::move(found->Files);
  sum.Found = static_cast<int64_t>(files.size());
  base::Log("Found " + str(static_cast<int64_t>(files.size())) + " files in " + base::ShowName(absDir) + ".");
  if (found->PatternsInForce) base::Log("Excluded " + str(found->Excluded) + " files by patterns.");
  if (files.empty()) {
    base::Log("No files found to upload.");
    return base::Ok();
  }

  // The queue's paths point into `files`, which is kept until the uploads end.
  UploadQueue queue = BuildQueue(m, o.Domain, absDir, files, o.Rescan, o.Quiet, &sum.Unchanged);
  sum.Queued = static_cast<int64_t>(queue.entries.size());
  int64_t bytes = 0;
  for (const auto& e : queue.entries) bytes += e.Size;
  events.Queued(sum.Queued, bytes);
  // Files that could not be checked may be new or changed: a run that left them out has not
  // done its job, even when everything it did send arrived.
  auto uncheckedError = [&]() -> base::Result<void> {
    if (queue.unchecked == 0) return base::Ok();
    return base::Error(base::Sprintf("%lld files could not be checked against the cache; see the log",
                                     static_cast<long long>(queue.unchecked)));
  };
  if (queue.entries.empty()) {
    base::Log("No new or modified files to upload.");
    return uncheckedError();
  }
  base::Log("Total files to process/upload: " + str(static_cast<int64_t>(queue.entries.size())));

  // Fired by the first interrupt during the uploads (a second one ends the process).
  base::Cancel cancel;
  base::Result<void> uploaded = [&] {
    base::InterruptScope interrupts(cancel);
    return DispatchUploads(queue.entries, o.Concurrency, *up, cancel, events, &m, o.Domain);
  }();
  if (!uploaded || cancel.Fired()) {
    // Failed uploads are the error; the files left out are still said.
    if (auto unchecked = uncheckedError(); !unchecked && !cancel.Fired()) base::Log(unchecked.error().text());
    return uploaded;
  }
  return uncheckedError();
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
