/*
 * Turns the events of a sync into lines of JSON. Handlers build their object locally, pass paths
 * and messages through `clean`, and hand the finished text to `write`, the one place that touches
 * the stream. `Decided` and `Problem` drop some events without writing. The mutex guards only the
 * stream; `dryRun_`, set by `Started` and read by `Decided`, lies outside it, so the start event
 * has to come first.
 */
#include "cmd/sync_json.h"

#include <ostream>

#include "base/json.h"
#include "base/log.h"
#include "base/redact.h"
#include "cmd/auth.h"

namespace cmd {

// The stream is held by reference and must outlive this object.
JsonEvents::JsonEvents(std::ostream& out, const std::string& token, bool aroundStatusLine)
    : out_(out), around_(aroundStatusLine) {
  // The one redaction step of every output; a token too short to mask stays registered
  // nowhere, so it never garbles a path.
  base::AddSecret(token);
}

// An answer body quoted in an error may echo the request, token included.
std::string JsonEvents::clean(const std::string& s) const { return base::Redact(s); }

// Upload threads report outcomes concurrently, so the lock keeps lines from mixing. It is held
// while `put` runs, also inside `AroundStatusLine`; nothing called from there may come back to
// `write`, since the mutex is not recursive.
void JsonEvents::write(const std::string& line) {
  std::lock_guard lock(mu_);
  auto put = [&] { out_ << line << '\n' << std::flush; };
  if (around_) {
    base::AroundStatusLine(put);
  } else {
    put();
  }
}

void JsonEvents::Started(const syncer::SyncStart& e) {
  base::JsonObject o;
  o.Str("event", "start")
      .Str("version", e.Version)
      .Str("directory", clean(e.Directory))
      .Str("domain", clean(e.Domain))
      .Int("concurrency", e.Concurrency);
  // Present only when true: a reader takes a missing key as a real run.
  if (e.DryRun) o.Bool("dry_run", true);
  dryRun_ = e.DryRun;
  write(o.Text());
}

void JsonEvents::Renamed(const syncer::SyncRename& e) {
  base::JsonObject o;
  o.Str("event", "rename")
      .Str("kind", e.IsDir ? "folder" : "file")
      .Str("from", clean(e.From))
      .Str("to", clean(e.To))
      .Str("reason", clean(e.Reason));
  write(o.Text());
}

void JsonEvents::Excluded(const std::string& path, const std::string& by) {
  base::JsonObject o;
  o.Str("event", "excluded").Str("path", clean(path));
  // With no source named, the key is left out rather than written as an empty string.
  if (!by.empty()) o.Str("by", clean(by));
  write(o.Text());
}

void JsonEvents::Decided(const syncer::FileDecision& e) {
  // A real run tells each queued file by its outcome; the plan is the dry run's output.
  if (!dryRun_) return;
  using syncer::FileFate;
  // Stands for `New`, whose case changes nothing.
  const char* reason = "new";
  switch (e.Fate) {
    case FileFate::New: break;
    case FileFate::Changed: reason = "changed"; break;
    case FileFate::Unfinished: reason = "unfinished"; break;
    case FileFate::Unchanged: reason = "unchanged"; break;
  }
  // Only `Unchanged` gives the action "skip". A changed file of 120 bytes comes out with bytes
  // 120, action "upload" and reason "changed".
  base::JsonObject o;
  o.Str("event", "plan")
      .Str("path", clean(e.Path))
      .Int("bytes", e.Bytes)
      .Str("action", e.Fate == FileFate::Unchanged ? "skip" : "upload")
      .Str("reason", reason);
  if (e.Fate == FileFate::Unfinished) o.Str("status", clean(e.Status));
  write(o.Text());
}

void JsonEvents::Queued(int64_t files, int64_t bytes) {
  base::JsonObject o;
  o.Str("event", "queued").Int("files", files).Int("bytes", bytes);
  write(o.Text());
}

void JsonEvents::Retrying(const syncer::RetryNote& e) {
  base::JsonObject o;
  o.Str("event", "retry").Str("path", clean(e.Path)).Int("attempt", e.Attempt).Fixed("wait", e.WaitSeconds, 3);
  // Tested by the flag, not the number, so a requested delay of 0 seconds is still written and
  // differs from no request.
  if (e.Asked) o.Int("retry_after", e.AskedSeconds);
  write(o.Text());
}

void JsonEvents::Replacing(const std::string& path) {
  base::JsonObject o;
  o.Str("event", "replacing").Str("path", clean(path));
  write(o.Text());
}

// The presence of `Err` picks the event: "uploaded" carries the size, "failed" the error text and
// whether it is permanent. An upload cut off by an interrupt never gets here, because
// `uploadWorker` returns before reporting it.
void JsonEvents::Finished(const syncer::FileOutcome& e) {
  base::JsonObject o;
  if (!e.Err) {
    o.Str("event", "uploaded").Str("path", clean(e.Path)).Int("bytes", e.Bytes).Int("attempts", e.Attempts);
  } else {
    o.Str("event", "failed")
        .Str("path", clean(e.Path))
        .Str("error", clean(e.Err->text()))
        .Int("attempts", e.Attempts)
        .Bool("permanent", e.Permanent);
  }
  write(o.Text());
}

// Kinds other than `UploadLost`, such as `Read` or `Touch`, produce no line here.
void JsonEvents::Problem(const syncer::FileProblem& e) {
  // An uploaded file whose record was lost keeps its one outcome event; this says why the
  // summary counts it as failed.
  if (e.What != syncer::FileProblem::Kind::UploadLost) return;
  base::JsonObject o;
  o.Str("event", "unrecorded").Str("path", clean(e.Path)).Str("error", clean(e.Err.text()));
  write(o.Text());
}

// Interrupted and stopped runs get no key of their own; `exit_status` is the field that reflects
// how the run ended.
void JsonEvents::Summary(const syncer::SyncSummary& e) {
  base::JsonObject o;
  o.Str("event", "summary")
      .Int("found", e.Found)
      .Int("queued", e.Queued)
      .Int("uploaded", e.Uploaded)
      .Int("failed", e.Failed)
      .Int("unchanged", e.Unchanged)
      .Int("excluded", e.Excluded)
      .Int("bytes_sent", e.BytesSent)
      .Fixed("seconds", e.Seconds, 3)
      .Int("exit_status", e.ExitStatus);
  if (e.Watch) o.Bool("watch", true);
  write(o.Text());
}

void JsonEvents::Watching(const syncer::WatchState& e) {
  base::JsonObject o;
  o.Str("event", "watching").Str("directory", clean(e.Directory)).Int("folders", e.Folders).Int("unwatched", e.Unwatched);
  write(o.Text());
}

void JsonEvents::Idle(const syncer::WatchState& e) {
  base::JsonObject o;
  o.Str("event", "idle").Int("folders", e.Folders).Int("pending", e.Pending).Int("unwatched", e.Unwatched);
  write(o.Text());
}

void JsonEvents::Deleted(const std::string& path, bool isDir) {
  base::JsonObject o;
  o.Str("event", "deleted").Str("path", clean(path)).Str("kind", isDir ? "folder" : "file");
  write(o.Text());
}

void JsonEvents::Warned(const syncer::WatchWarning& e) {
  using Kind = syncer::WatchWarning::Kind;
  base::JsonObject o;
  // Whatever is neither an overflow nor an unwatched folder is reported as "scan".
  o.Str("event", "warning").Str("kind", e.What == Kind::Overflow ? "overflow" : e.What == Kind::Unwatched ? "unwatched" : "scan");
  // An overflow is written without a path; the other kinds name theirs.
  if (e.What != Kind::Overflow) o.Str("path", clean(e.Path));
  o.Str("message", clean(e.Message));
  write(o.Text());
}

}  // namespace cmd
