// The name check of every sync, between the scan and the cache decisions: entries the service
// would reject are renamed (or only listed) before any file is read, and the scanned files
// then move with the renames, so the cache and the uploads see the names that will be sent.
#include <memory>
#include <string>
#include <utility>

#include "autocorrect/autocorrect.h"
#include "base/log.h"
#include "base/strings.h"
#include "cmd/sync_internal.h"

namespace cmd {
namespace {

void logReport(const autocorrect::Report& r, autocorrect::Mode mode, bool planOnly) {
  for (const auto& rn : r.Renamed) {
    base::Log((planOnly ? "Would rename " : "RENAMED ") + std::string(rn.IsDir ? "folder" : "file") + ": " +
              base::ShowName(rn.RelFrom) + " -> " + base::ShowName(rn.RelTo) + " (" + rn.Reason + ")");
  }
  if (!r.Skipped.empty()) {
    std::string n = std::to_string(r.Skipped.size());
    if (mode == autocorrect::Mode::Off) {
      base::Log(n + " name(s) will be rejected by kelvane. Re-run with --autocorrect=auto or "
                    "--autocorrect=interactive to fix them:");
    } else {
      base::Log(n + " name(s) left unchanged and will be rejected by kelvane:");
    }
    for (const auto& s : r.Skipped) base::Log("  " + base::ShowName(s.RelFrom) + " (suggested: " + base::ShowName(base::BaseName(s.RelTo)) + ")");
  }
  for (const auto& p : r.Unfixable) base::Log("CANNOT FIX " + base::ShowName(p.Rel) + ": " + p.Reason);
  if (!r.Renamed.empty() && !planOnly) {
    base::Log("Autocorrect renamed " + std::to_string(r.Renamed.size()) + " item(s) on disk.");
  }
}

}  // namespace

base::Result<void> runAutocorrect(const std::string& dir, autocorrect::Mode mode, std::istream& in,
                                  std::ostream& out, SyncObserver& events, const ignore::List& patterns,
                                  bool planOnly, std::vector<autocorrect::Rename>& renames,
                                  autocorrect::Findings* found) {
  autocorrect::RunOutcome outcome;
  if (planOnly) {
    outcome = found != nullptr ? autocorrect::Plan(dir, std::move(*found), mode) : autocorrect::Plan(dir, mode, patterns);
  } else {
    std::unique_ptr<autocorrect::Prompter> prompter;
    if (mode == autocorrect::Mode::Interactive) {
      prompter = std::make_unique<autocorrect::TerminalPrompter>(in, out);
    }
    outcome = found != nullptr ? autocorrect::Run(dir, std::move(*found), mode, prompter.get())
                               : autocorrect::Run(dir, mode, prompter.get(), patterns);
  }
  if (outcome.error) {
    // Renames already done stay on disk; the report is not logged, since the run is over.
    if (!planOnly && autocorrect::IsQuit(*outcome.error)) {
      return base::Error("cancelled before uploading; no files were sent");
    }
    return base::Error("autocorrect failed: " + outcome.error->text(), *outcome.error);
  }
  if (outcome.report) {
    logReport(*outcome.report, mode, planOnly);
    for (const auto& rn : outcome.report->Renamed) events.Renamed(SyncRename{rn.IsDir, rn.RelFrom, rn.RelTo, rn.Reason});
    renames = std::move(outcome.report->Renamed);
  }
  return base::Ok();
}

}  // namespace cmd
