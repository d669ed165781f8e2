// The sync command: checks names, finds the files of a directory tree that are new, changed
// or not yet uploaded (by size and modification time against the cache) and uploads them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "autocorrect/autocorrect.h"
#include "base/buildinfo.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/sys.h"
#include "cli/command.h"
#include "cmd/app.h"
#include "cmd/progress.h"
#include "cmd/guard.h"
#include "cmd/sync_internal.h"
#include "cmd/sync_json.h"
#include "db/database.h"
#include "uploader/uploader.h"
#include "walker/patterns.h"
#include "walker/walker.h"

namespace cmd {
namespace {

/// Option values that only sync has.
struct syncOptions {
  std::string autocorrect;
  bool overwrite = false;
  bool rescan = false;
  bool dryRun = false;
  std::vector<std::string> excludes, includes, excludeFrom;
  bool quiet = false;
  bool json = false;
  bool noProgress = false;
  std::string bwlimit;
  int64_t rate = 0;  // bytes per second read from bwlimit; 0: no cap
  LockFile lock;  // held from the preparation to the end of the run
};

/// Counts what the summary of the run reports about its uploads.
class uploadCounts final : public SyncObserver {
 public:
  void Finished(const FileOutcome& e) override {
    if (e.Err) {
      ++failed;
    } else {
      ++uploaded;
      bytes += e.Bytes;
    }
  }
  void Unrecorded(const FileOutcome& e) override {
    --uploaded;
    bytes -= e.Bytes;
    ++failed;
  }
  std::atomic<int64_t> uploaded{0}, failed{0}, bytes{0};
};

std::string str(int64_t n) { return std::to_string(n); }

/// The directory must exist and be a directory (symbolic links followed). Messages name
/// it as the user typed it.
base::Result<void> checkDirectory(const std::string& arg) {
  struct stat st {};
  if (::stat(arg.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) return base::Error("directory '" + arg + "' does not exist");
    // A parent that may not be searched, a path through a regular file, a loop of links:
    // the directory cannot be used, and the system's reason says why.
    return base::ErrnoError("cannot access directory '" + arg + "'", e);
  }
  if (!S_ISDIR(st.st_mode)) return base::Error("'" + arg + "' is not a directory");
  return base::Ok();
}

base::Result<std::string> absoluteDir(const std::string& arg) {
  if (base::HasPrefix(arg, "/")) return base::CleanPath(arg);
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) {
    base::Error cause = base::ErrnoError("getwd", errno);
    return base::Error("failed to get absolute path for directory " + arg + ": " + cause.text(), cause);
  }
  return base::JoinPath(cwd.get(), arg);
}

/// The argument rule of the command guarantees one argument; this keeps a caller that skips
/// it from reading past the end.
base::Result<void> requireOneArg(const std::vector<std::string>& args) {
  if (args.size() != 1) return base::Error(base::Sprintf("accepts 1 arg(s), received %zu", args.size()));
  return base::Ok();
}

base::Result<void> prepareSync(App& app, syncOptions& opts, const std::vector<std::string>& args) {
  TRY(requireOneArg(args));
  // A mistyped cap is a usage error: said before any file, cache row or byte is touched.
  auto rate = uploader::ParseRate(opts.bwlimit);
  if (!rate) {
    return base::Error("invalid --bwlimit " + base::Quote(opts.bwlimit) + ": " + rate.error().text(), rate.error());
  }
  opts.rate = *rate;
  // A bad pattern stops the run before the cache is touched.
  TRY(commandLinePatterns(opts.excludeFrom, opts.excludes, opts.includes));
  TRY(checkRootPatterns(args[0]));
  if (opts.dryRun) {
    // A preview sends nothing, so it needs no token, and it only reads an existing cache.
    TRY(app.requireDomain());
    TRY(app.openDatabaseReadOnly());
    return base::Ok();
  }
  TRY(app.resolveToken());
  TRY(CheckUploadURL(app.uploadURL));
  // A second sync of the same domain and cache would queue the rows this one is uploading
  // and send them again: it is turned away before it opens or changes anything.
  TRY(app.resolveCachePath());
  TRY_ASSIGN(opts.lock, LockSync(app.cache, app.domain));
  TRY(app.openDatabase());
  return base::Ok();
}

/// The files to upload, and how many files were left out because their cache row could not
/// be read or written.
struct uploadQueue {
  // Paths point into the scan's list, or `names`. A deque grows without moving what it
  // holds, so a long queue never needs room for two copies of itself.
  std::deque<db::FileToUploadEntry> entries;
  std::deque<std::string> names;  // relative paths that are not the tail of their absolute one
  int64_t unchecked = 0;
};

/// The file's modification time in nanoseconds since the epoch.
int64_t modTimeNs(const walker::FileInfo& f) { return f.ModTime * 1000000000LL + f.ModTimeNsec; }

/// Records the chunk's new files as PENDING in one transaction. Should that fail, each is
/// tried on its own, and those that still fail are logged, counted as unchecked and taken
/// out of the queue.
void recordNewFiles(db::Manager& m, const std::string& domain,
                    const std::vector<std::pair<size_t, const walker::FileInfo*>>& added, uploadQueue& q) {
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

/// Looks every discovered file up in the cache and returns those to upload, recording new
/// and changed ones as PENDING. A file whose cache row cannot be read or written is logged
/// and left out; the others still go, but the run fails at its end. Files are looked up a
/// few thousand at a time in one read, and new ones recorded a few thousand at a time in one
/// transaction.
uploadQueue buildQueue(db::Manager& m, const std::string& domain, const std::string& absDir,
                       const std::vector<walker::FileInfo>& files, bool rescan, bool quiet, int64_t* unchanged) {
  // Lines about single files that went as planned; --quiet leaves them out.
  auto logFile = [quiet](const std::string& line) {
    if (!quiet) base::Log(line);
  };
  constexpr size_t kChunk = 4096;
  base::LogBatch logBatch;  // a line per known file: written in large pieces
  uploadQueue q;
  std::vector<std::string_view> paths;
  std::vector<std::pair<size_t, const walker::FileInfo*>> added;  // queue index, file
  for (size_t from = 0; from < files.size(); from += kChunk) {
    const size_t to = std::min(files.size(), from + kChunk);
    paths.clear();
    for (size_t i = from; i < to; ++i) paths.push_back(files[i].Path);
    std::vector<base::Result<db::FileRecord>> recs = m.GetFileStatuses(domain, paths);
    added.clear();
    for (size_t i = from; i < to; ++i) {
      const walker::FileInfo& f = files[i];
      auto relR = relativePath(absDir, f.Path);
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
        if (decideFile(&*rec, f.ModTime, f.Size, rescan, mtimeNs) == FileFate::Unchanged) {
          if (!quiet) logFile("File " + base::ShowName(rel) + " already uploaded and unchanged. Skipping.");
          ++*unchanged;
          continue;
        }
        const std::string shown = base::ShowName(rel);
        logFile("File " + shown + " was uploaded but changed (or --rescan forced). Marking as PENDING.");
        auto marked = m.UpdateFileStatus(domain, f.Path, db::kPending, f.ModTime, f.Size, "", mtimeNs);
        if (!marked) {
          base::Log("Error updating status for changed file " + shown + ": " + marked.error().text() + ". Skipping.");
          ++q.unchecked;
          continue;
        }
      } else {
        // PENDING, UPLOADING (an interrupted run), FAILED or anything else: not done yet. A run
        // killed while sending leaves UPLOADING, an interrupted one the mark: either may have
        // left a copy on the service that nobody counted.
        const std::string shown = base::ShowName(rel);
        maybeStored = rec->Status == db::kUploading || rec->LastError == uploader::kInterrupted;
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

/// The run after its start lines: the name check, the scan, the queue and the uploads.
/// `sum` receives what was found, queued and left unchanged.
base::Result<void> syncTree(App& app, const syncOptions& opts, cli::Command& cmd, const std::string& absDir,
                            SyncObserver& events, SyncSummary& sum) {
  TRY_ASSIGN(std::string mode, autocorrect::ParseMode(opts.autocorrect));
  if (mode == "interactive" && app.nonInteractive) {
    return base::Error("--autocorrect=interactive cannot be used with --non-interactive; use --autocorrect=auto");
  }
  if (mode == "interactive" && opts.json) {
    // The questions would go to standard output, which belongs to the JSON lines.
    return base::Error("--autocorrect=interactive cannot be used with --json; use --autocorrect=auto");
  }
  // Checked in prepareSync already; read again here rather than kept between the steps.
  TRY_ASSIGN(ignore::List patterns, commandLinePatterns(opts.excludeFrom, opts.excludes, opts.includes));
  if (opts.dryRun) {
    std::vector<autocorrect::Rename> plan;
    TRY(runAutocorrect(absDir, mode, cmd.In(), cmd.Out(), events, patterns, &plan));
    return previewUploads(app.cacheHandle.get(), app.domain, absDir, patterns, plan, opts.rescan);
  }
  TRY(runAutocorrect(absDir, mode, cmd.In(), cmd.Out(), events, patterns));

  if (!app.cacheHandle) return base::Error("cache is not open");
  db::Manager& m = *app.cacheHandle;
  std::unique_ptr<uploader::Uploader> up =
      uploader::NewUploaderWithURL(app.uploadURL, app.domain, app.token, &m, uploader::UploadLimits());
  up->SetOverwrite(opts.overwrite);
  up->SetRateLimit(opts.rate);

  base::Log("Scanning for files...");
  auto found = walker::FindFilesExcept(absDir, patterns);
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
  uploadQueue queue = buildQueue(m, app.domain, absDir, files, opts.rescan, opts.quiet, &sum.Unchanged);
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
    return dispatchUploads(queue.entries, app.concurrency, *up, app.domain, cancel, events, &m);
  }();
  if (!uploaded || cancel.Fired()) {
    // Failed uploads are the error; the files left out are still said.
    if (auto unchecked = uncheckedError(); !unchecked && !cancel.Fired()) base::Log(unchecked.error().text());
    return uploaded;
  }
  return uncheckedError();
}

base::Result<void> runSync(App& app, const syncOptions& opts, cli::Command& cmd, const std::vector<std::string>& args) {
  TRY(requireOneArg(args));
  const std::string& dirArg = args[0];
  TRY(checkDirectory(dirArg));
  TRY_ASSIGN(std::string absDir, absoluteDir(dirArg));
  const auto started = std::chrono::steady_clock::now();

  // Who hears of the run: the log lines, the progress line at a terminal, the JSON lines,
  // and the counts for the summary.
  SyncEvents events;
  LogLines logLines(opts.quiet);
  events.Add(&logLines);
  const bool progressShown = !opts.noProgress && ProgressWanted();
  std::optional<ProgressLine> progress;
  if (progressShown) events.Add(&progress.emplace(ProgressLine::Stderr()));
  std::optional<JsonEvents> json;
  if (opts.json) events.Add(&json.emplace(cmd.Out(), app.token, progressShown && ::isatty(STDOUT_FILENO)));
  uploadCounts counts;
  events.Add(&counts);

  base::Log(std::string("Kelvane Cli ") + base::kVersion);
  base::Log("Database path: " + base::ShowName(app.cache));
  base::Log("Configuration path: " + base::ShowName(app.config));
  base::Log("Concurrency: " + str(app.concurrency));
  base::Log("Upload Domain: " + app.domain);
  base::Log("Starting upload for directory: " + base::ShowName(absDir));
  if (!opts.dryRun) WarnIfPlainHTTP(app.uploadURL);
  if (opts.dryRun) base::Log("Dry run: nothing will be sent, renamed or recorded.");
  events.Started(SyncStart{base::kVersion, absDir, app.domain, app.concurrency});

  SyncSummary sum;
  base::Result<void> result = syncTree(app, opts, cmd, absDir, events, sum);
  if (progress) progress->UploadsEnded();  // a run that ended early leaves no line behind
  sum.Uploaded = counts.uploaded;
  sum.Failed = counts.failed;
  sum.BytesSent = counts.bytes;
  sum.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  sum.ExitStatus = 0;
  if (!result) sum.ExitStatus = result.error().As<cli::ExitStatus>() ? result.error().As<cli::ExitStatus>()->code : 1;
  events.Summary(sum);
  return result;
}

}  // namespace

base::Result<std::string> relativePath(const std::string& base, const std::string& target) {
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

void clampConcurrency(App& app) {
  if (app.concurrency < 1) {
    base::Log("Concurrency must be at least 1. Setting to 1.");
    app.concurrency = 1;
  }
  if (app.concurrency > 100) {
    base::Log("Concurrency set very high. Ensure your system and network can handle it. Capping at 100 for safety.");
    app.concurrency = 100;
  }
}

void AddSyncCommand(cli::Command& root, App& app) {
  auto opts = std::make_shared<syncOptions>();
  auto c = std::make_unique<cli::Command>(
      "sync <directory>", "Uploads files from the specified directory",
      "Recursively scans the given directory and uploads files to the specified URL.\n"
      "It tracks upload status to allow for resuming uploads.");
  c->args = cli::ArgRule::ExactlyOne;
  c->IntFlag(&app.concurrency, "concurrency", 'c', "Number of concurrent uploads (max 100 advised)");
  c->StringFlag(&app.cache, "cache", 0, "Path to the cache file");
  c->StringFlag(&app.uploadURL, "upload-url", 0, "Upload endpoint");
  c->StringFlag(&opts->autocorrect, "autocorrect", 0,
                "Rename files/folders whose names kelvane rejects: 'auto' or 'interactive' (default: only warn)");
  c->BoolFlag(&opts->overwrite, "overwrite", 0,
              "Replace files that already exist on the server instead of failing with a conflict");
  c->BoolFlag(&opts->rescan, "rescan", 0,
              "Force re-evaluation of all files, even if marked as uploaded (checks for modifications)");
  c->BoolFlag(&opts->dryRun, "dry-run", 'n',
              "Show what would be uploaded or renamed, and change nothing (no token needed)");
  c->BoolFlag(&opts->quiet, "quiet", 'q',
              "Leave out the lines about single files that went well; keep warnings, failures and the summary");
  c->BoolFlag(&opts->json, "json", 0, "Write one JSON object per line on standard output for each event of the run");
  c->BoolFlag(&opts->noProgress, "no-progress", 0, "Do not show the progress line at a terminal");
  c->StringFlag(&opts->bwlimit, "bwlimit", 0,
                "Cap the upload rate of the whole run in bytes per second, e.g. 512K or 10M (0: no cap)");
  c->StringArrayFlag(&opts->excludes, "exclude", 0,
                     "Leave out files and folders matching `PATTERN` (gitignore rules; repeatable)");
  c->StringArrayFlag(&opts->includes, "include", 0,
                     "Send what matches `PATTERN` even if excluded (like !PATTERN after the others; repeatable)");
  c->StringArrayFlag(&opts->excludeFrom, "exclude-from", 0,
                     "Read exclude patterns from `FILE`, one a line (repeatable)");
  c->preRun = [&app, opts](cli::Command&, const std::vector<std::string>& args) {
    return prepareSync(app, *opts, args);
  };
  c->run = [&app, opts](cli::Command& cmd, const std::vector<std::string>& args) {
    return runSync(app, *opts, cmd, args);
  };
  root.AddCommand(std::move(c));
}

}  // namespace cmd
