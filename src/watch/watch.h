#pragma once
// Keeping a tree uploaded as it changes: the kernel's change notices for each watched folder
// turned into changes of paths, and the files that changed held back until they have been
// quiet for a while, so a file still being written is sent once, complete.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace watch {

/// One thing the watch saw, with the path relative to the root ("" is the root itself).
struct Change {
  enum class Kind {
    File,        // a file was created, written, touched or moved in
    Gone,        // an entry that is not a watched folder was deleted or moved away
    Folder,      // a folder was created or moved in: what it holds must be looked at
    FolderGone,  // a watched folder was deleted or moved away (its watches are dropped)
    Overflow,    // the kernel dropped notices: anything may have changed
    RootGone,    // the watched folder itself was deleted or moved
  };
  Kind What = Kind::File;
  std::string Path;
};

/// The watches of one tree, one per folder, by path relative to the root.
class TreeWatch {
 public:
  /// A watch of nothing yet below the absolute folder `root`.
  static base::Result<TreeWatch> Open(std::string root);
  TreeWatch(TreeWatch&& o) noexcept;
  TreeWatch& operator=(TreeWatch&&) = delete;
  ~TreeWatch();

  /// Watches the folder `rel` ("" for the root). Fails when the folder cannot be watched,
  /// notably when the user's watches are used up (ENOSPC: fs.inotify.max_user_watches).
  base::Result<void> Add(const std::string& rel);
  /// Stops watching `rel` and every watched folder below it.
  void RemoveTree(const std::string& rel);
  /// The watched folders at or below `rel`.
  std::vector<std::string> WatchedBelow(const std::string& rel) const;
  bool Watched(const std::string& rel) const { return byPath_.contains(rel); }
  size_t Count() const { return byPath_.size(); }

  /// What to poll for notices.
  int Fd() const { return fd_; }
  /// Reads every notice waiting (never blocks) and appends what they mean to `out`.
  base::Result<void> Read(std::vector<Change>& out);

 private:
  TreeWatch(int fd, std::string root);
  void forget(int wd);

  int fd_ = -1;
  std::string root_;
  std::unordered_map<int, std::string> byWd_;
  std::map<std::string, int> byPath_;  // ordered: a folder's subfolders follow it
  // Hooks for tests, read from the environment when the watch opens: a limit on the watches
  // (as if max_user_watches were that low), and a number of notices after which the rest
  // of a read is dropped and an overflow told instead, once.
  int64_t testLimit_ = -1;
  int64_t testDropAfter_ = -1;
  int64_t seen_ = 0;
};

/// A file's size and modification time, as a settle check compares them.
struct Snapshot {
  int64_t Size = 0;
  int64_t ModTimeNs = 0;
  bool operator==(const Snapshot&) const = default;
};

/// The files and folders that changed, each held until it has been quiet for the settle
/// time: no change told for that long, and (for a file) the same size and modification time,
/// or a modification time at least that old. A folder that appeared is held the same way
/// before what it holds is looked at.
class Settler {
 public:
  using Clock = std::chrono::steady_clock;
  /// Looks at a file now: nothing when it is gone or not a regular file.
  using Look = std::function<std::optional<Snapshot>(const std::string& rel)>;

  explicit Settler(std::chrono::milliseconds settle) : settle_(settle) {}

  /// A change of the file `rel`, or of the folder `rel`, at `now`.
  void File(const std::string& rel, Clock::time_point now);
  void Folder(const std::string& rel, Clock::time_point now);
  /// The entry `rel` is gone: it and (for a folder) everything below it is forgotten.
  void Forget(const std::string& rel);
  /// The same for an entry known not to be a folder, without looking at the others.
  void ForgetFile(const std::string& rel);
  /// The file `rel` was deleted or moved away at `now`: told as gone once it has stayed away
  /// for the settle time (an editor that saves by renaming the old copy away and writing a
  /// new one has deleted nothing).
  void Gone(const std::string& rel, Clock::time_point now);

  size_t Pending() const { return files_.size() + folders_.size(); }  // files and folders waiting
  /// True when the folder `rel` is held, not yet looked at.
  bool Holds(const std::string& rel) const { return folders_.contains(rel); }
  /// When the next held entry may be settled; nothing when none is held. Cheap: asked
  /// after every notice.
  std::optional<Clock::time_point> NextDue() const { return next_; }

  struct Settled {
    std::vector<std::string> Files, Folders;
    std::vector<std::string> Gone;  // files still away
    bool empty() const { return Files.empty() && Folders.empty(); }
  };
  /// Takes what has settled by `now`; `realNowNs` is the wall clock in nanoseconds, against
  /// which modification times are judged. Files that changed since they were last looked at
  /// are held again; files gone are dropped.
  Settled Take(Clock::time_point now, int64_t realNowNs, const Look& look);
  /// True when a file last modified at `modTimeNs` has been quiet long enough at `realNowNs`.
  bool Quiet(int64_t modTimeNs, int64_t realNowNs) const;

 private:
  struct held {
    Clock::time_point due;
    std::optional<Snapshot> seen;
  };
  std::chrono::milliseconds settle_;
  std::unordered_map<std::string, held> files_;
  std::unordered_map<std::string, Clock::time_point> folders_;
  std::unordered_map<std::string, Clock::time_point> gone_;
  // The earliest due time of all held entries, or earlier. A new notice is never due before
  // the entries held already (each is due a settle time after its own last notice), so only
  // Take moves it later.
  std::optional<Clock::time_point> next_;
  void hold(Clock::time_point due);
  void recompute();
};

/// True when the relative path `rel` is the folder `dir` or lies below it ("" is the root,
/// above everything); "a-b" is not below "a".
bool Below(std::string_view rel, std::string_view dir);

/// A length of time as the options give it: a number with "ms", "s", "m" or "h", or a bare
/// number of seconds ("500ms", "2s", "5m", "1.5"). Fails on anything else, and below 0.
base::Result<std::chrono::milliseconds> ParseDuration(std::string_view text);
/// A length of time as a person reads it: "500ms", "2s", "5m", "1h30m".
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace watch
