// A sync that keeps going: after the first pass, the tree's changes are watched, and each
// file that changed is sent once it has been quiet for the settle time, through the same
// plan as every run (the patterns, the name check, the cache's judgement, the uploads). The
// process sleeps in one poll between changes: only a change, a file coming due, the rescan
// of folders that cannot be watched and the JSON heartbeat wake it.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/sys.h"
#include "cmd/sync_internal.h"
#include "db/database.h"
#include "ignore/ignore.h"

namespace cmd {
namespace {

using Clock = std::chrono::steady_clock;

int64_t realNowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string parentOf(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

bool isIgnoreFile(const std::string& rel) { return base::BaseName(rel) == ignore::kFileName; }

/// An eventfd that the cancel writes to, kept open for as long as the cancel may fire.
struct wakeFd {
  int fd = -1;
  wakeFd() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~wakeFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

base::Result<std::unique_ptr<TreeKeeper>> TreeKeeper::Open(const std::string& absDir, WatchSettings settings,
                                                           SyncObserver& events) {
  TRY_ASSIGN(watch::TreeWatch tw, watch::TreeWatch::Open(absDir));
  return std::unique_ptr<TreeKeeper>(new TreeKeeper(absDir, settings, events, std::move(tw)));
}

TreeKeeper::TreeKeeper(std::string absDir, WatchSettings settings, SyncObserver& events, watch::TreeWatch tw)
    : dir_(std::move(absDir)), settings_(settings), events_(events), tw_(std::move(tw)), settler_(settings.Settle) {}

void TreeKeeper::AddFolder(const std::string& rel) {
  auto added = tw_.Add(rel);
  if (added) {
    unwatched_.erase(rel);
    return;
  }
  if (!unwatched_.insert(rel).second || unwatchedSaid_) return;
  unwatchedSaid_ = true;
  events_.Warned(syncer::WatchWarning{
      syncer::WatchWarning::Kind::Unwatched, rel,
      "cannot watch folder " + base::ShowName(rel.empty() ? dir_ : rel) + ": " + added.error().text() +
          "; folders that cannot be watched are rescanned every " + watch::FormatDuration(settings_.RescanInterval) +
          " (fs.inotify.max_user_watches sets how many folders a user may watch)"});
}

syncer::WatchState TreeKeeper::State() const {
  syncer::WatchState s;
  s.Directory = dir_;
  s.Folders = static_cast<int64_t>(tw_.Count());
  s.Unwatched = static_cast<int64_t>(unwatched_.size());
  s.Pending = static_cast<int64_t>(settler_.Pending());
  return s;
}

void TreeKeeper::SetOwnFiles(const std::vector<std::string>& absPaths) {
  for (const std::string& p : absPaths) {
    auto rel = syncer::RelativePath(dir_, p);
    if (rel && *rel != ".." && !base::HasPrefix(*rel, "../")) ownFiles_.insert(*rel);
  }
}

void TreeKeeper::NoteOwnRenames(const std::vector<autocorrect::Rename>& renames) {
  for (const auto& r : renames) ownMoves_.insert(r.RelFrom);
}

/// What the notices mean for what is held. Fails when the watch must end.
base::Result<void> TreeKeeper::apply(const std::vector<watch::Change>& changes) {
  using Kind = watch::Change::Kind;
  const auto now = Clock::now();
  for (const watch::Change& c : changes) {
    if (c.What == Kind::File && ownFiles_.contains(c.Path)) continue;
    switch (c.What) {
      case Kind::File:
        // A changed ignore file may keep or leave out anything in its folder: all of it is
        // looked at again.
        if (isIgnoreFile(c.Path)) {
          settler_.Folder(parentOf(c.Path), now);
        } else {
          settler_.File(c.Path, now);
        }
        break;
      case Kind::Gone:
        settler_.ForgetFile(c.Path);
        if (isIgnoreFile(c.Path)) settler_.Folder(parentOf(c.Path), now);
        if (ownMoves_.erase(c.Path) != 0) break;
        settler_.Gone(c.Path, now);
        break;
      case Kind::Folder: settler_.Folder(c.Path, now); break;
      case Kind::FolderGone: {
        const bool lookedAt = !settler_.Holds(c.Path);
        settler_.Forget(c.Path);
        std::erase_if(unwatched_, [&](const std::string& u) { return watch::Below(u, c.Path); });
        if (ownMoves_.erase(c.Path) != 0) break;
        if (lookedAt) events_.Deleted(c.Path, true);
        break;
      }
      case Kind::Overflow:
        if (!overflowSaid_) {
          overflowSaid_ = true;
          events_.Warned(syncer::WatchWarning{
              syncer::WatchWarning::Kind::Overflow, "",
              "too many changes at once: the kernel dropped change notices (fs.inotify.max_queued_events); "
              "looking at the whole tree again"});
        }
        settler_.Folder("", now);
        break;
      case Kind::RootGone: return base::Error("the watched folder " + dir_ + " was deleted or moved");
    }
  }
  return base::Ok();
}

base::Result<void> TreeKeeper::batch(const watch::Settler::Settled& due, const syncer::Options& base,
                                     autocorrect::Mode mode, db::Manager& cache, std::istream& in, std::ostream& out,
                                     SyncSummary& sum) {
  syncer::Scope scope{due.Files, due.Folders};
  syncer::Options o = base;
  o.Within = &scope;
  // --rescan is for the first pass: a watch that judged every file it looks at as changed
  // would send a whole tree again after an overflow.
  o.Rescan = false;
  std::set<std::string> seen;  // the kept folders the scan walked, each watched as it entered
  o.OnFolder = [&](const std::string& rel) {
    seen.insert(rel);
    AddFolder(rel);
  };
  auto scan = syncer::Scan(o);
  if (!scan) {
    if (scan.error().Is(base::Cancel::Err())) return scan.error();
    // An ignore file with a bad pattern, a folder that cannot be read: said, and the watch
    // goes on, so that the fix is noticed like any change.
    events_.Warned(syncer::WatchWarning{syncer::WatchWarning::Kind::Scan, "", scan.error().text()});
    return base::Ok();
  }
  // Folders looked at again whose subfolders are no longer kept (an ignore file changed, a
  // folder went) are no longer watched.
  for (const std::string& f : due.Folders) {
    for (const std::string& w : tw_.WatchedBelow(f)) {
      if (!seen.contains(w)) tw_.RemoveTree(w);
    }
  }
  // A file found in a folder that appeared may still be being written: it waits its turn,
  // now that its folder is watched, like any changed file.
  const std::set<std::string> named(due.Files.begin(), due.Files.end());
  const auto now = Clock::now();
  const int64_t real = realNowNs();
  std::set<std::string> held;
  std::erase_if(scan->Files, [&](const walker::FileInfo& f) {
    auto rel = syncer::RelativePath(dir_, f.Path);
    if (!rel || named.contains(*rel) || settler_.Quiet(f.ModTime * 1'000'000'000 + f.ModTimeNsec, real)) return false;
    settler_.File(*rel, now);
    held.insert(*rel);
    return true;
  });
  std::erase_if(scan->Names.Files, [&](const std::string& rel) { return held.contains(rel); });

  for (size_t i = 0; i < scan->Excluded.size(); ++i) {
    events_.Excluded(scan->Excluded[i], i < scan->ExcludedBy.size() ? scan->ExcludedBy[i] : std::string());
  }
  std::vector<autocorrect::Rename> renames;
  if (!scan->Names.Dirs.empty() || !scan->Names.Files.empty()) {
    auto checked = runAutocorrect(dir_, mode, in, out, events_, o.Patterns, false, renames, &scan->Names);
    if (!checked) {
      events_.Warned(syncer::WatchWarning{syncer::WatchWarning::Kind::Scan, "", checked.error().text()});
      return base::Ok();
    }
    NoteOwnRenames(renames);
    syncer::ApplyRenames(dir_, renames, scan->Files);
  }

  SyncSummary part;
  base::Result<void> carried = syncer::Carry(o, cache, scan->Files, events_, part);
  sum.Queued += part.Queued;
  sum.QueuedBytes += part.QueuedBytes;
  sum.Uploaded += part.Uploaded;
  sum.Failed += part.Failed;
  sum.BytesSent += part.BytesSent;
  sum.Unchecked += part.Unchecked;
  sum.UploadsRan = sum.UploadsRan || part.UploadsRan;
  if (part.Stopped) {
    sum.Stopped = true;
    return carried;
  }
  if (o.Cancel != nullptr && o.Cancel->Fired()) return syncer::Interrupted();
  // Failed files are told one by one and counted; the watch goes on.
  return base::Ok();
}

base::Result<void> TreeKeeper::Run(const syncer::Options& o, autocorrect::Mode mode, db::Manager& cache,
                                   std::istream& in, std::ostream& out, const base::Cancel& cancel, SyncSummary& sum) {
  sum.Watch = true;
  auto wake = std::make_shared<wakeFd>();
  if (wake->fd < 0) return base::ErrnoError("cannot watch " + dir_ + ": eventfd", errno);
  cancel.OnFire([wake] {
    uint64_t one = 1;
    (void)!::write(wake->fd, &one, sizeof one);
  });

  events_.Watching(State());
  std::optional<Clock::time_point> nextBeat;
  if (settings_.Heartbeat.count() > 0) nextBeat = Clock::now() + settings_.Heartbeat;
  Clock::time_point nextRescan = Clock::now() + settings_.RescanInterval;
  std::vector<watch::Change> changes;
  const watch::Settler::Look look = [this](const std::string& rel) -> std::optional<watch::Snapshot> {
    struct stat st {};
    if (::lstat(base::JoinPath(dir_, rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return watch::Snapshot{static_cast<int64_t>(st.st_size),
                           static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  };
  size_t shownPending = settler_.Pending();

  for (;;) {
    if (cancel.Fired()) return syncer::Interrupted();
    // Sleep until a notice comes, the cancel fires, or the next thing that is due.
    std::optional<Clock::time_point> until = settler_.NextDue();
    auto sooner = [&](Clock::time_point t) {
      if (!until || t < *until) until = t;
    };
    if (!unwatched_.empty()) sooner(nextRescan);
    if (nextBeat) sooner(*nextBeat);
    int timeout = -1;
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 24 * 3600 * 1000));
    }
    pollfd fds[2] = {{tw_.Fd(), POLLIN, 0}, {wake->fd, POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return base::ErrnoError("cannot watch " + dir_ + ": poll", errno);
    if (cancel.Fired()) return syncer::Interrupted();

    changes.clear();
    TRY(tw_.Read(changes));
    TRY(apply(changes));

    auto now = Clock::now();
    watch::Settler::Settled due;
    if (auto next = settler_.NextDue(); next && *next <= now) due = settler_.Take(now, realNowNs(), look);
    for (const std::string& rel : due.Gone) {
      // Only a file the cache knows was ever on its way to the service; a temporary file
      // that came and went is not news.
      if (cache.GetFileStatus(o.Domain, base::JoinPath(dir_, rel))) events_.Deleted(rel, false);
    }
    if (!unwatched_.empty() && now >= nextRescan) {
      // Folders that could not be watched are looked at whole; one that can be watched now
      // is watched from here on.
      std::vector<std::string> rescan(unwatched_.begin(), unwatched_.end());
      for (const std::string& u : rescan) {
        AddFolder(u);
        due.Folders.push_back(u);
      }
      nextRescan = now + settings_.RescanInterval;
    }
    if (!due.empty()) {
      TRY(batch(due, o, mode, cache, in, out, sum));
      events_.WatchCounts(State());
      shownPending = settler_.Pending();
      if (nextBeat) nextBeat = Clock::now() + settings_.Heartbeat;
      continue;
    }
    if (settler_.Pending() != shownPending) {
      shownPending = settler_.Pending();
      events_.WatchCounts(State());
    }
    if (nextBeat && Clock::now() >= *nextBeat) {
      events_.Idle(State());
      nextBeat = Clock::now() + settings_.Heartbeat;
    }
  }
}

}  // namespace cmd
