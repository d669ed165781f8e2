// The log lines of a sync, rendered from the sync module's events. Names are shown through
// ShowName; every other text is made printable by the log itself.
#include <string>

#include "base/log.h"
#include "base/strings.h"
#include "cmd/sync_internal.h"

namespace cmd {
namespace {

std::string str(int64_t n) { return std::to_string(n); }

// A file that did not make it: the same line whether its upload or its record failed.
std::string failureLine(const std::string& path, const base::Error& err) {
  return "Failed to upload " + base::ShowName(path) + ": " + err.text();
}

}  // namespace

void LogLines::Scanning() { base::Log("Scanning for files..."); }

void LogLines::Scanned(const syncer::ScanCounts& e) {
  found_ = e.Found;
  base::Log("Found " + str(e.Found) + " files in " + base::ShowName(e.Directory) + ".");
  if (e.PatternsInForce) base::Log("Excluded " + str(e.Excluded) + " files by patterns.");
  if (e.Found == 0 && !dryRun_) base::Log("No files found to upload.");
  batch_.emplace();
}

void LogLines::Decided(const syncer::FileDecision& e) {
  using syncer::FileFate;
  const std::string shown = base::ShowName(e.Path);
  if (dryRun_) {
    std::string reason;
    switch (e.Fate) {
      case FileFate::New: reason = "new"; break;
      case FileFate::Changed: reason = "changed"; break;
      case FileFate::Unfinished: reason = e.Status; break;
      case FileFate::Unchanged: return;
    }
    base::Log("Would upload " + shown + " (" + str(e.Bytes) + " bytes, " + reason + ")");
    return;
  }
  if (quiet_) return;
  switch (e.Fate) {
    case FileFate::New: return;
    case FileFate::Unchanged:
      // A watch looks at files because something happened to them; one that turns out
      // unchanged (opened and closed, touched to the same time) is not news.
      if (watching_) return;
      base::Log("File " + shown + " already uploaded and unchanged. Skipping."); return;
    case FileFate::Changed:
      base::Log("File " + shown + " was uploaded but changed (or --rescan forced). Marking as PENDING.");
      return;
    case FileFate::Unfinished: base::Log("File " + shown + " has status " + e.Status + ". Adding to upload queue."); return;
  }
}

void LogLines::Problem(const syncer::FileProblem& e) {
  using Kind = syncer::FileProblem::Kind;
  const std::string shown = base::ShowName(e.Path), cause = e.Err.text();
  switch (e.What) {
    case Kind::Read: base::Log("Error reading cache for " + shown + ": " + cause + ". Skipping."); return;
    case Kind::Mark: base::Log("Error updating status for changed file " + shown + ": " + cause + ". Skipping."); return;
    case Kind::Add: base::Log("Error adding file " + shown + " to cache: " + cause + ". Skipping."); return;
    case Kind::Touch: base::Log("Warning: could not update modtime/size for " + shown + ": " + cause); return;
    case Kind::Path: base::Log("Error getting relative path for " + shown + ": " + cause + ". Skipping."); return;
    case Kind::FailureLost:
      base::WriteStderr("warning: could not record failure for " + shown + ": " + base::Printable(cause) + "\n");
      return;
    case Kind::UploadLost: base::Log(failureLine(e.Path, e.Err)); return;
  }
}

void LogLines::Queued(int64_t files, int64_t) {
  batch_.reset();
  total_ = files;
  if (watching_) processed_ = 0;  // each settled batch counts its own files
  if (watching_ && files == 0) return;
  if (dryRun_ || (found_ == 0 && !watching_)) return;
  if (files == 0) {
    base::Log("No new or modified files to upload.");
  } else {
    base::Log("Total files to process/upload: " + str(files));
  }
}

void LogLines::Starting(const std::string& path, int64_t bytes) {
  if (!quiet_) base::Log("Uploading " + base::ShowName(path) + " (" + str(bytes) + " bytes)...");
}

// Told even with --quiet: a run that seems to stall says why.
void LogLines::Retrying(const syncer::RetryNote& e) {
  if (!e.FirstAsk) return;
  base::Log("Service asked to retry " + base::ShowName(e.Path) + " after " + str(e.AskedSeconds) + "s.");
}

void LogLines::Replacing(const std::string& path) {
  base::Log("Replacing " + base::ShowName(path) + ": an earlier upload of it may have been stored without an answer.");
}

void LogLines::Finished(const FileOutcome& e) {
  // Taken in the same step as the increment, so every value is logged exactly once.
  int64_t done = processed_.fetch_add(1) + 1;
  std::string outcome = e.Err ? failureLine(e.Path, *e.Err) : "Successfully uploaded " + base::ShowName(e.Path);
  if (quiet_) {
    if (e.Err) base::Log(outcome);
    return;
  }
  // The outcome and the count in one write: half the contended writes of a line each.
  base::Log(outcome, "Progress: " + str(done) + "/" + str(total_) + " files processed.");
}

void LogLines::Watching(const syncer::WatchState& e) {
  // A first pass with nothing to queue leaves its lines gathered: from here on, each line
  // goes out as it happens.
  batch_.reset();
  watching_ = true;
  base::Log("Watching " + str(e.Folders) + " folders under " + base::ShowName(e.Directory));
}

void LogLines::Deleted(const std::string& path, bool isDir) {
  if (isDir) {
    base::Log("Deleted locally: folder " + base::ShowName(path) + " (uploaded copies of its files stay on the service)");
  } else {
    base::Log("Deleted locally: " + base::ShowName(path) + " (its uploaded copy stays on the service)");
  }
}

void LogLines::Warned(const syncer::WatchWarning& e) { base::Log("Warning: " + e.Message); }

void LogLines::Summary(const SyncSummary& e) {
  batch_.reset();
  if (e.Watch && !e.Stopped) {
    base::Log("Watch ended: " + str(e.Uploaded) + " uploaded, " + str(e.Failed) + " failed, " + str(e.NotStarted()) +
              " not started.");
    return;
  }
  if (e.Interrupted || e.Stopped) {
    base::Log(std::string(e.Interrupted ? "Interrupted: " : "Stopped: ") + str(e.Uploaded) + " uploaded, " +
              str(e.Failed) + " failed, " + str(e.NotStarted()) + " not started.");
    return;
  }
  if (e.DryRun) {
    if (!e.Scanned) return;
    base::Log("Dry run: " + str(e.Queued) + " files (" + base::FormatBytes(e.QueuedBytes) + ") would be uploaded, " +
              str(e.Unchanged) + " unchanged, " + str(e.Excluded) + " excluded.");
    return;
  }
  if (!e.UploadsRan) return;
  base::Log("Upload process finished. Successful: " + str(e.Uploaded) + ", Failed: " + str(e.Failed) + ".");
  // Failed uploads are the run's error; the files the cache could not check are still said.
  if (e.Failed > 0 && e.Unchecked > 0) {
    base::Log(base::Sprintf("%lld files could not be checked against the cache; see the log",
                            static_cast<long long>(e.Unchecked)));
  }
}

}  // namespace cmd
