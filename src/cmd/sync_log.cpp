// The per-file log lines of a sync's uploads.
#include <string>

#include "base/log.h"
#include "base/strings.h"
#include "cmd/sync_internal.h"

namespace cmd {
namespace {

std::string str(int64_t n) { return std::to_string(n); }

// A file that did not make it: the same line whether its upload or its record failed.
std::string failureLine(const FileOutcome& e) { return "Failed to upload " + base::ShowName(e.Path) + ": " + e.Err->text(); }

}  // namespace

void LogLines::Queued(int64_t files, int64_t) { total_ = files; }

void LogLines::Starting(const std::string& path, int64_t bytes) {
  if (!quiet_) base::Log("Uploading " + base::ShowName(path) + " (" + str(bytes) + " bytes)...");
}

void LogLines::Finished(const FileOutcome& e) {
  // Taken in the same step as the increment, so every value is logged exactly once.
  int64_t done = processed_.fetch_add(1) + 1;
  std::string outcome = e.Err ? failureLine(e) : "Successfully uploaded " + base::ShowName(e.Path);
  if (quiet_) {
    if (e.Err) base::Log(outcome);
    return;
  }
  // The outcome and the count in one write: half the contended writes of a line each.
  base::Log(outcome, "Progress: " + str(done) + "/" + str(total_) + " files processed.");
}

void LogLines::Unrecorded(const FileOutcome& e) {
  if (e.Err) base::Log(failureLine(e));
}

}  // namespace cmd
