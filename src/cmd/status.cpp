/*
 * Prints what the local cache records about uploads, either as text or as one JSON document, and
 * turns epoch seconds into RFC 3339 text. The command's flags fill an options object shared with
 * its run callback, which opens the cache before anything reads from it and then picks the format.
 * Both formats start from the per-domain summaries, and a non-empty filter adds a listing of
 * single files, written row by row. JSON gives times in UTC, while the text listing uses the local
 * zone.
 */
#include "cmd/status.h"

#include <cinttypes>
#include <ctime>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "cmd/app.h"
#include "db/database.h"

namespace cmd {

namespace {

// An empty filter means totals only, and the limit then has no effect on either format.
struct StatusOptions {
  std::string filter;
  int64_t limit = 20;
  bool json = false;
};

// Yields a finished JSON value, either a quoted string or a bare null, so it has to be added with
// Raw; Str would quote it a second time.
std::string jsonTime(const std::optional<int64_t>& t) { return t ? base::JsonString(formatUTCTime(*t)) : "null"; }

// The report as one JSON document: the per-domain groups, and with --filter the listing.
base::Result<void> writeStatusJSON(std::ostream& out, db::Manager& cache, const App& app, const StatusOptions& opts) {
  auto summaries = cache.SummaryByDomain(app.domain);
  if (!summaries) return summaries.error().Wrap("failed to read cache");
  std::string domains = "[";
  std::string statuses;
  for (size_t i = 0; i < summaries->size(); ++i) {
    const db::Summary& s = (*summaries)[i];
    statuses += statuses.empty() ? "[" : ",";
    statuses += base::JsonObject().Str("status", s.Status).Int("files", s.Count).Int("bytes", s.TotalBytes).Text();
    // Relies on the rows of one domain being adjacent. With rows a/FAILED, a/UPLOADED, b/PENDING,
    // the group for a closes at the second row because the next domain differs; clearing the
    // statuses then makes b open with "[" again. The last row closes its group without looking
    // past the end.
    if (i + 1 == summaries->size() || (*summaries)[i + 1].Domain != s.Domain) {
      if (domains.size() > 1) domains += ",";
      domains += base::JsonObject().Str("domain", s.Domain).Raw("statuses", statuses + "]").Text();
      statuses.clear();
    }
  }
  domains += "]";

  // Written as it is read: the files go out one per line, so neither this process nor the
  // stream that keeps secrets out of the output holds the listing, whatever its length.
  base::JsonObject head;
  head.Str("cache", app.cache).Raw("domains", domains);
  if (opts.filter.empty()) {
    out << head.Text() << "\n";
    return base::Ok();
  }
  head.Str("filter", opts.filter).Int("limit", opts.limit);
  std::string text = head.Text();
  // Reopens the finished object so that the files array becomes its last member; the closing lines
  // below put the brace back.
  text.pop_back();  // the closing brace: the files follow
  out << text << ",\"files\":[";
  bool first = true;
  auto listed = cache.ForEachByStatus(app.domain, opts.filter, opts.limit, [&](const db::FileRecord& rec) -> base::Result<void> {
    out << (first ? "\n" : ",\n")
        << base::JsonObject()
               .Str("domain", rec.Domain)
               .Str("path", rec.RelativePath)
               .Str("absolute_path", rec.AbsolutePath)
               .Str("status", rec.Status)
               .Int("size", rec.Size)
               .Raw("modified", base::JsonString(formatUTCTime(rec.LastModified)))
               .Raw("uploaded_at", jsonTime(rec.UploadedAt))
               .Raw("last_attempt", jsonTime(rec.LastAttempt))
               .Int("attempts", rec.AttemptCount)
               .Str("last_error", rec.LastError)
               .Text();
    first = false;
    return base::Ok();
  });
  // By now the head and perhaps some rows are written, so a failure here leaves an unclosed
  // document on the output and only the returned error tells of it.
  if (!listed) return listed.error().Wrap("failed to list files");
  // With no rows the array closes on the same line, giving "files":[]}.
  out << (first ? "]}\n" : "\n]}\n");
  return base::Ok();
}

// The most telling time of a record: its upload, else its last attempt, else none.
std::string recordTime(const db::FileRecord& rec) {
  if (rec.UploadedAt) return formatLocalTime(*rec.UploadedAt);
  if (rec.LastAttempt) return formatLocalTime(*rec.LastAttempt);
  return "-";
}

base::Result<void> runStatus(cli::Command& cmd, App& app, const StatusOptions& opts) {
  TRY(app.openDatabase());
  db::Manager& cache = *app.cacheHandle;
  std::ostream& out = cmd.Out();
  // Taken before the check for an empty summary, so a cache without rows still gives a JSON
  // document, with "domains":[].
  if (opts.json) return writeStatusJSON(out, cache, app, opts);

  auto summaries = cache.SummaryByDomain(app.domain);
  if (!summaries) return summaries.error().Wrap("failed to read cache");
  if (summaries->empty()) {
    out << "Nothing recorded in " << app.cache << "\n";
    return base::Ok();
  }

  out << "Cache: " << app.cache << "\n\n";
  // Rows of the empty domain (left by an import of the old layout) sort first and get no
  // heading of their own.
  std::string previous;
  for (const db::Summary& s : *summaries) {
    if (s.Domain != previous) {
      if (!previous.empty()) out << "\n";
      out << "  " << s.Domain << "\n";
    }
    previous = s.Domain;
    out << base::Sprintf("    %-10s %6" PRId64 " files  %10s\n", s.Status.c_str(), s.Count,
                         base::FormatBytes(s.TotalBytes).c_str());
  }

  if (opts.filter.empty()) return base::Ok();

  // The filter is compared exactly as typed: statuses are recorded in upper case. Rows are
  // written as they are read, so a listing of any length takes no more memory than one row.
  out << "\n  " << base::Printable(opts.filter) << " files";
  if (opts.limit > 0) out << " (most recent " << opts.limit << ")";
  out << "\n";
  auto listed = cache.ForEachByStatus(app.domain, opts.filter, opts.limit, [&](const db::FileRecord& rec) -> base::Result<void> {
    out << base::Sprintf("    %-24s %-10s %s\n", recordTime(rec).c_str(), base::FormatBytes(rec.Size).c_str(),
                         base::ShowName(rec.RelativePath).c_str());
    // The text listing shows an error only for failed files, on a line of its own; the JSON
    // listing gives last_error whatever the status.
    if (rec.Status == db::kFailed && !rec.LastError.empty()) out << "        " << base::Printable(rec.LastError) << "\n";
    return base::Ok();
  });
  if (!listed) return listed.error().Wrap("failed to list files");
  return base::Ok();
}

}  // namespace

std::string formatUTCTime(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // The conversion fails when the year does not fit the calendar fields; the caller then gets "-"
  // instead of a time.
  if (gmtime_r(&t, &tm) == nullptr) return "-";
  return base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

std::string formatLocalTime(int64_t unixSeconds) {
  // localtime_r need not read the zone settings itself, so they are loaded here; the static
  // initialiser runs once, on the first call, even with several threads.
  static const bool zoneLoaded = (tzset(), true);
  (void)zoneLoaded;
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return "-";
  std::string text = base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                   tm.tm_hour, tm.tm_min, tm.tm_sec);
  long offset = tm.tm_gmtoff;
  if (offset == 0) return text + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  // The sign is already split off, so both parts are taken from a positive number: -12600 seconds
  // becomes 12600, then 3 hours and 210 % 60 = 30 minutes, written "-03:30".
  return text + base::Sprintf("%c%02ld:%02ld", sign, offset / 3600, (offset / 60) % 60);
}

void AddStatusCommand(cli::Command& root, App& app) {
  // The flags write through pointers into this object after this function has returned; the copy
  // held by the run callback keeps it alive. The app is captured by reference and must outlive the
  // command.
  auto opts = std::make_shared<StatusOptions>();
  auto status = std::make_unique<cli::Command>(
      "status", "Show what has been uploaded from this machine",
      "Reports upload state from the local cache.\n\n"
      "With no --domain, every domain in the cache is summarised. Use --filter to list\n"
      "individual files by status (UPLOADED, FAILED, PENDING, UPLOADING).");
  status->StringFlag(&opts->filter, "filter", 0, "List files with this status (UPLOADED, FAILED, PENDING, UPLOADING)");
  status->FlagValues("filter", {db::kFailed, db::kPending, db::kUploaded, db::kUploading});
  status->IntFlag(&opts->limit, "limit", 0, "Maximum files to list with --filter");
  status->StringFlag(&app.cache, "cache", 0, "Path to the cache file");
  status->BoolFlag(&opts->json, "json", 0, "Print the report as one JSON document");
  status->run = [&app, opts](cli::Command& cmd, const std::vector<std::string>&) { return runStatus(cmd, app, *opts); };
  root.AddCommand(std::move(status));
}

}  // namespace cmd
