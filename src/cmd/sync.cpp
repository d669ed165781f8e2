// The sync command: its options, the checks before anything happens, the start lines, the
// name check and the outputs (log lines, progress line, JSON lines); the run itself, from the
// scan to the last status written, is the sync module's.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "autocorrect/autocorrect.h"
#include "base/buildinfo.h"
#include "base/cancel.h"
#include "base/interrupt.h"
#include "base/lockfile.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/sys.h"
#include "cli/command.h"
#include "cmd/app.h"
#include "cmd/progress.h"
#include "cmd/guard.h"
#include "cmd/sync_internal.h"
#include "cmd/sync_json.h"
#include "syncer/syncer.h"
#include "db/database.h"
#include "uploader/uploader.h"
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
  ignore::List patterns;  // read from the pattern options once, before anything happens
  bool watch = false;
  std::string settle, rescanInterval;  // as given; "" for the default
  WatchSettings watchSettings;
  base::LockFile lock;  // held from the preparation to the end of the run
};

std::string str(int64_t n) { return std::to_string(n); }

// How often a watch with --json says it is idle.
constexpr std::chrono::seconds kHeartbeat{60};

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

/// The scan does not follow a root that is a symbolic link (trailing "/" or not), so such a
/// run finds nothing; a job pointed at a linked folder must not do nothing in silence.
void warnIfLinkedRoot(const std::string& arg, const std::string& absDir) {
  struct stat st {};
  if (::lstat(absDir.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return;
  std::unique_ptr<char, decltype(&std::free)> target(::realpath(absDir.c_str(), nullptr), &std::free);
  base::Log("Warning: " + base::ShowName(arg) + " is a symbolic link, which is not followed; give the folder it points to: " +
            base::ShowName(target ? target.get() : absDir));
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

/// The watch's options are checked with the others, before anything happens.
base::Result<void> prepareWatch(syncOptions& opts) {
  if (!opts.watch) {
    if (!opts.settle.empty()) return base::Error("--settle needs --watch");
    if (!opts.rescanInterval.empty()) return base::Error("--rescan-interval needs --watch");
    return base::Ok();
  }
  if (opts.dryRun) return base::Error("--watch cannot be used with --dry-run");
  auto mode = autocorrect::ParseMode(opts.autocorrect);
  if (mode && *mode == autocorrect::Mode::Interactive) {
    // Nobody is there to answer while a folder is watched for hours.
    return base::Error("--autocorrect=interactive cannot be used with --watch; use --autocorrect=auto");
  }
  if (!opts.settle.empty()) {
    auto d = watch::ParseDuration(opts.settle);
    if (!d) return base::Error("invalid --settle " + base::Quote(opts.settle) + ": " + d.error().text(), d.error());
    opts.watchSettings.Settle = *d;
  }
  if (!opts.rescanInterval.empty()) {
    auto d = watch::ParseDuration(opts.rescanInterval);
    if (!d) {
      return base::Error("invalid --rescan-interval " + base::Quote(opts.rescanInterval) + ": " + d.error().text(), d.error());
    }
    if (*d < std::chrono::seconds(1)) {
      return base::Error("invalid --rescan-interval " + base::Quote(opts.rescanInterval) + ": must be at least 1s");
    }
    opts.watchSettings.RescanInterval = *d;
  }
  if (opts.json) opts.watchSettings.Heartbeat = kHeartbeat;
  // Tests shorten the heartbeat rather than wait a minute for it.
  if (const char* ms = std::getenv("KELVANE_TEST_WATCH_HEARTBEAT_MS"); ms != nullptr && opts.json) {
    if (long long n = std::atoll(ms); n > 0) opts.watchSettings.Heartbeat = std::chrono::milliseconds(n);
  }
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
  TRY_ASSIGN(opts.patterns, commandLinePatterns(opts.excludeFrom, opts.excludes, opts.includes));
  TRY(checkRootPatterns(args[0]));
  TRY(prepareWatch(opts));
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

/// The run after its start lines, one plan carried out: the scan (patterns judged on the
/// names as found), the name check, then the cache decisions and the uploads under the new
/// paths, or with --dry-run the same plan shown. `sum` receives the counts.
base::Result<void> syncTree(App& app, const syncOptions& opts, cli::Command& cmd, const std::string& absDir,
                            const base::Cancel& cancel, base::InterruptScope& interrupts, SyncObserver& events,
                            SyncSummary& sum, TreeKeeper* keeper, const std::function<void()>& firstPassDone) {
  TRY_ASSIGN(autocorrect::Mode mode, autocorrect::ParseMode(opts.autocorrect));
  if (mode == autocorrect::Mode::Interactive && app.nonInteractive) {
    return base::Error("--autocorrect=interactive cannot be used with --non-interactive; use --autocorrect=auto");
  }
  if (mode == autocorrect::Mode::Interactive && opts.json) {
    // The questions would go to standard output, which belongs to the JSON lines.
    return base::Error("--autocorrect=interactive cannot be used with --json; use --autocorrect=auto");
  }
  syncer::Options o;
  o.Directory = absDir;
  o.Domain = app.domain;
  o.Token = app.token;
  o.UploadURL = app.uploadURL;
  o.Concurrency = app.concurrency;
  o.Overwrite = opts.overwrite;
  o.Rescan = opts.rescan;
  o.Rate = opts.rate;
  o.Patterns = opts.patterns;
  o.Cancel = &cancel;
  if (!opts.dryRun && !app.cacheHandle) return base::Error("cache is not open");
  // A watch is put on each folder as the scan enters it, before its entries are listed:
  // whatever changes after the listing is noticed.
  if (keeper != nullptr) o.OnFolder = [keeper](const std::string& rel) { keeper->AddFolder(rel); };

  // The patterns are judged once, on the names as found; the name check comes after, and
  // its report before the scan's lines, as the user expects to read them. The check works on
  // what the scan's walk gathered, so an unchanged tree is walked once; only when the scan
  // failed does the check walk the tree itself, to say what stands in its way.
  auto scan = syncer::Scan(o);
  if (!scan && scan.error().Is(base::Cancel::Err())) return scan.error();
  std::vector<autocorrect::Rename> renames;
  // A Ctrl-C while a question waits for its answer could not be noticed: it ends the process.
  const bool asks = mode == autocorrect::Mode::Interactive && !opts.dryRun;
  interrupts.SetImmediate(asks);
  base::Result<void> checked = runAutocorrect(absDir, mode, cmd.In(), cmd.Out(), events, o.Patterns, opts.dryRun, renames,
                                              scan ? &scan->Names : nullptr);
  interrupts.SetImmediate(false);
  TRY(checked);
  if (cancel.Fired()) return syncer::Interrupted();
  if (!scan) {
    events.Scanning();
    return scan.error();
  }
  syncer::TellScan(*scan, events, sum);
  syncer::ApplyRenames(absDir, renames, scan->Files);
  if (opts.dryRun) return syncer::Preview(o, app.cacheHandle.get(), scan->Files, events, sum);
  base::Result<void> carried = syncer::Carry(o, *app.cacheHandle, scan->Files, events, sum);
  if (keeper == nullptr) return carried;
  // The watch goes on after files that failed (each was told, and is counted); not after an
  // interrupt or a stop.
  if (cancel.Fired() || sum.Stopped) return carried;
  keeper->NoteOwnRenames(renames);
  o.OnFolder = nullptr;
  events.UploadsEnded();
  if (firstPassDone) firstPassDone();
  return keeper->Run(o, mode, *app.cacheHandle, cmd.In(), cmd.Out(), cancel, sum);
}

base::Result<void> runSync(App& app, const syncOptions& opts, cli::Command& cmd, const std::vector<std::string>& args) {
  TRY(requireOneArg(args));
  const std::string& dirArg = args[0];
  TRY(checkDirectory(dirArg));
  TRY_ASSIGN(std::string absDir, absoluteDir(dirArg));
  warnIfLinkedRoot(dirArg, absDir);
  const auto started = std::chrono::steady_clock::now();

  // The run's interrupts have one owner, set up before any thread starts (the progress line,
  // the cache's writer, the uploads): every later thread inherits the blocked signals, so the
  // first Ctrl-C, SIGTERM or SIGHUP stops the run in order whatever the outputs.
  base::Cancel cancel;
  base::InterruptScope interrupts(cancel);

  // Who hears of the run: the log lines, the progress line at a terminal, the JSON lines.
  SyncEvents events;
  LogLines logLines(opts.quiet, opts.dryRun);
  events.Add(&logLines);
  const bool progressShown = !opts.noProgress && ProgressWanted();
  std::optional<ProgressLine> progress;
  if (progressShown) events.Add(&progress.emplace(ProgressLine::Stderr()));
  std::optional<JsonEvents> json;
  if (opts.json) events.Add(&json.emplace(cmd.Out(), app.token, progressShown && ::isatty(STDOUT_FILENO)));
  // A watch's own line takes over from the first pass's progress line.
  std::optional<WatchLine> watchLine;
  std::function<void()> firstPassDone;
  if (opts.watch && progressShown) {
    firstPassDone = [&] {
      events.Remove(&*progress);
      events.Add(&watchLine.emplace(ProgressLine::Stderr()));
    };
  }
  std::unique_ptr<TreeKeeper> keeper;
  if (opts.watch) {
    TRY_ASSIGN(keeper, TreeKeeper::Open(absDir, opts.watchSettings, events));
    keeper->SetOwnFiles({app.cache, app.cache + "-wal", app.cache + "-shm", app.cache + "-journal"});
  }

  base::Log(std::string("Kelvane Cli ") + base::kVersion);
  base::Log("Database path: " + base::ShowName(app.cache));
  base::Log("Configuration path: " + base::ShowName(app.config));
  base::Log("Concurrency: " + str(app.concurrency));
  base::Log("Upload Domain: " + base::ShowName(app.domain));
  base::Log("Starting upload for directory: " + base::ShowName(absDir));
  if (!opts.dryRun) WarnIfPlainHTTP(app.uploadURL);
  if (opts.dryRun) base::Log("Dry run: nothing will be sent, renamed or recorded.");
  events.Started(SyncStart{base::kVersion, absDir, app.domain, app.concurrency, opts.dryRun});

  SyncSummary sum;
  sum.DryRun = opts.dryRun;
  base::Result<void> result =
      syncTree(app, opts, cmd, absDir, cancel, interrupts, events, sum, keeper.get(), firstPassDone);
  // An interrupted run ends with the status a shell expects after Ctrl-C, whatever it was
  // doing when the signal came. A watch stopped by SIGTERM, as a service manager stops it,
  // ends with the status of a process that signal ended.
  sum.Interrupted = cancel.Fired();
  if (sum.Interrupted) {
    const int code = opts.watch && interrupts.Signal() == SIGTERM ? 128 + SIGTERM : 130;
    result = base::Error::WithPayload("interrupted", cli::ExitStatus{code});
  }
  events.UploadsEnded();  // a run that ended early leaves no progress line behind
  sum.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  sum.ExitStatus = 0;
  if (!result) sum.ExitStatus = result.error().As<cli::ExitStatus>() ? result.error().As<cli::ExitStatus>()->code : 1;
  events.Summary(sum);
  return result;
}

}  // namespace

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
  c->FlagValues("autocorrect", {"auto\tRename without asking", "interactive\tAsk before each rename",
                                 "off\tOnly warn"});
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
  c->BoolFlag(&opts->watch, "watch", 0,
              "After the sync, keep watching the directory and upload each new or changed file once it is quiet");
  c->StringFlag(&opts->settle, "settle", 0,
                "With --watch: how long a file must be quiet before it is uploaded, e.g. 500ms, 2s (default 2s)");
  c->StringFlag(&opts->rescanInterval, "rescan-interval", 0,
                "With --watch: how often folders that cannot be watched are rescanned, e.g. 30s, 5m (default 5m)");
  c->preRun = [&app, opts](cli::Command&, const std::vector<std::string>& args) {
    return prepareSync(app, *opts, args);
  };
  c->run = [&app, opts](cli::Command& cmd, const std::vector<std::string>& args) {
    return runSync(app, *opts, cmd, args);
  };
  root.AddCommand(std::move(c));
}

}  // namespace cmd
