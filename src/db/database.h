#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace db {

/// The four upload statuses, compared exactly.
inline constexpr const char *kPending = "PENDING", *kUploading = "UPLOADING", *kUploaded = "UPLOADED",
                            *kFailed = "FAILED";

/// One cache row as read back.
struct FileRecord {
  std::string Domain, AbsolutePath, RelativePath, Status;
  int64_t LastModified = 0, Size = 0, AttemptCount = 0;
  std::optional<int64_t> LastAttempt, UploadedAt;  // whole seconds since the epoch; nullopt = the zero time (NULL)
  std::string LastError;                           // "" when NULL
  /// The modification time in nanoseconds since the epoch, as last recorded by a build that
  /// knows it; nullopt when unknown. It belongs to LastModified only while it falls in that
  /// second: a build that predates it rewrites the seconds and leaves this stale.
  std::optional<int64_t> LastModifiedNs;
  /// The service may hold a copy of this file that the row does not vouch for: on a row not
  /// UPLOADED, a body went out without an answer that settled it; on an UPLOADED row, the copy
  /// was read so soon after the file's last change that a rewrite within the same tick of the
  /// file system's clock would not show. Either way the next upload replaces that copy.
  bool MaybeStored = false;
};

/// One file queued for upload. The paths are views of text the caller keeps (the scan's list
/// of files) for as long as the queue is used: a queue of a million files holds no copies.
struct FileToUploadEntry {
  std::string_view AbsolutePath, RelativePath;
  int64_t Size = 0;
  /// An earlier run may have sent it whole without learning the outcome (it was killed or
  /// interrupted while sending): a conflict with that copy is no conflict.
  bool MaybeStored = false;
};

/// One (domain, status) group of the cache: how many rows and how many bytes.
struct Summary {
  std::string Domain, Status;
  int64_t Count = 0, TotalBytes = 0;
};

/// "file not found in cache": returned unwrapped by GetFileStatus; test with SameAs() or Is().
const base::Error& ErrFileNotFound();

/// Carried by the error of Manager::CheckSameFile: the path names another file now, or none.
struct CacheMoved {};

/// A status change that group commits could not write, after all their attempts.
struct LostChange {
  std::string Status;  // what the row was to become: "UPLOADED", "FAILED", ...
  std::string Domain, AbsolutePath, RelativePath;
  int64_t Size = 0;  // the size the change records
  base::Error Cause;  // worded as the single-row operation words its failure
};

/// How the upload phase's status changes are committed in groups (Manager::StartGroupCommits).
struct GroupCommitOptions {
  std::chrono::milliseconds interval{20};  // the longest a queued change waits for its commit
  size_t maxRows = 500;                    // a group this large is committed at once
  int attempts = 3;                        // tries of one group's transaction
  std::chrono::milliseconds retryPause{100};
  /// Called, on the writer's thread, for each change lost after all attempts.
  std::function<void(const LostChange&)> onLost;
  /// Called, on the writer's thread, before each further attempt of a failed group.
  std::function<void(int attempt, const base::Error&)> onRetry;
  /// Called once, on the writer's thread, when the writer first gives up: a change was lost
  /// after all attempts, or the cache file is no longer the one that was opened (after which
  /// every change is lost at once, without writing anything).
  std::function<void(const base::Error&)> onBroken;
  /// How often, at most, the writer checks that the cache's path still names the open file.
  std::chrono::milliseconds checkEvery{2000};
  /// The check itself (set by the Manager); empty: no check.
  std::function<base::Result<void>()> checkFile;
};

/// One file for AddFiles.
struct NewFile {
  std::string_view AbsolutePath, RelativePath;
  int64_t ModTime = 0, Size = 0;
  std::optional<int64_t> ModTimeNs;  // the modification time in nanoseconds, when known
};

class Db;
class Pool;
class Manager;
class GroupWriter;

/// The open database handle: the connection to one cache file, taken in turn by its callers.
class Handle {
 public:
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  /// Closes every connection; later operations fail with "database is closed". Idempotent.
  base::Result<void> Close();

 private:
  friend class Manager;
  friend base::Result<std::unique_ptr<Handle>> OpenHandle(const std::string& path);
  friend base::Result<std::unique_ptr<Manager>> OpenReadOnly(const std::string& path);
  friend base::Result<std::unique_ptr<Manager>> OpenForReading(const std::string& path);
  Handle(std::unique_ptr<Pool> pool, std::string path);
  std::unique_ptr<Pool> pool_;
  std::string path_;  // as given
};

/// Prepares a handle for the cache file at `path` without touching the file: a file that
/// cannot be opened or created is reported by the first statement. Fails only for an empty path.
base::Result<std::unique_ptr<Handle>> OpenHandle(const std::string& path);

/// Brings the cache to the current schema and returns its Manager. Takes ownership of `h`
/// and closes it on failure; error "failed to initialize cache: <migration step's error>".
base::Result<std::unique_ptr<Manager>> NewManager(std::unique_ptr<Handle> h);

/// Opens an existing cache file only to look at it: nothing is created, migrated or written,
/// and no companion file is left beside it. Null when the file holds no table at all (it has
/// no rows). Fails with "failed to open cache at <path>: ..." when the file cannot be opened
/// or read, or is of a layout that only a writing opening can bring up to date.
base::Result<std::unique_ptr<Manager>> OpenReadOnly(const std::string& path);

/// The cause of OpenReadOnly's failure on a file of an older layout, which only a run that
/// writes converts.
const base::Error& ErrNeedsUpdate();

/// Like OpenReadOnly, but a file of an older layout is read through a private copy in memory,
/// converted there as the first writing run converts the file; the file itself is not changed.
base::Result<std::unique_ptr<Manager>> OpenForReading(const std::string& path);

/// The upload cache. Thread-safe: every operation is one autocommitted statement on the shared
/// connection, and a database locked by another process is waited for up to 10 seconds.
class Manager {
 public:
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  /// Closes the database handle; later operations fail. Idempotent.
  base::Result<void> Close();

  /// Inserts a row (0 attempts, no times, no error); for an existing key sets only the relative
  /// path, status, modification time and size. Error "failed to record <rel>: ...".
  /// `mtimeNs` everywhere: the same modification time in nanoseconds, when known.
  /// `maybeStored`: the row's MaybeStored as this change leaves it (see FileRecord).
  base::Result<void> AddFile(const std::string& domain, const std::string& abs, const std::string& rel,
                             int64_t mtime, int64_t size, const std::string& status,
                             std::optional<int64_t> mtimeNs = std::nullopt);
  /// Sets status, mtime, size and error text, counts one attempt and stamps the attempt time.
  /// A missing key changes nothing and is no error. Error "failed to update status for <abs>: ...".
  base::Result<void> UpdateFileStatus(const std::string& domain, const std::string& abs, const std::string& status,
                                      int64_t mtime, int64_t size, const std::string& errText,
                                      std::optional<int64_t> mtimeNs = std::nullopt, bool maybeStored = false);
  /// UpdateFileStatus with UPLOADING, no error and the MaybeStored mark. With group commits
  /// running it waits for its commit only when `durable` (a mark made ahead may stand already).
  base::Result<void> MarkUploading(const std::string& domain, const std::string& abs, int64_t mtime, int64_t size,
                                   std::optional<int64_t> mtimeNs, bool durable);
  /// Status UPLOADED, attempt and upload time both now, error text "", attempt count kept.
  /// A missing key changes nothing and is no error. Error "failed to record upload of <rel>: ...".
  base::Result<void> MarkUploaded(const std::string& domain, const std::string& abs, const std::string& rel,
                                  int64_t mtime, int64_t size, std::optional<int64_t> mtimeNs = std::nullopt,
                                  bool maybeStored = false);
  /// Sets only mtime and size. A missing key changes nothing and is no error.
  /// Error "failed to update times for <abs>: ...".
  base::Result<void> UpdateFileTimes(const std::string& domain, const std::string& abs, int64_t mtime,
                                     int64_t size, std::optional<int64_t> mtimeNs = std::nullopt);
  /// AddFile for many files in one transaction: all rows are written or none. Error
  /// "failed to record <n> files: ..."; the caller may then add them one by one to learn which.
  base::Result<void> AddFiles(const std::string& domain, const std::vector<NewFile>& files,
                              const std::string& status);

  /// Marks these files as possibly stored (FileRecord::MaybeStored) without touching anything
  /// else, ahead of their uploads, and returns once the marks are on disk. With group commits
  /// running the marks go with the next group; otherwise in one transaction of their own.
  /// Error "failed to mark <abs>: ..." for the first mark lost.
  base::Result<void> MarkMaybeStored(const std::string& domain, const std::vector<std::string_view>& paths);
  /// Takes back marks of MarkMaybeStored that no status change has followed since. Queued
  /// like any other change while group commits run.
  base::Result<void> UnmarkMaybeStored(const std::string& domain, const std::vector<std::string_view>& paths);

  /// The cache's path, as it was given.
  const std::string& Path() const;
  /// Fails when the path no longer names the file this manager opened (removed, or replaced
  /// by another file): whatever is written from now on would be lost.
  base::Result<void> CheckSameFile() const;

  /// Until FinishGroupCommits, UpdateFileStatus and MarkUploaded queue their change for a
  /// writer thread that commits in groups, and return at once: an UPLOADING mark waits for
  /// its commit. Changes are committed in
  /// call order. A change lost after all attempts goes to opts.onLost (an UPLOADING mark's
  /// loss is the caller's error instead). Reads see only committed changes. Other
  /// operations are unchanged. Fails when group commits are running already.
  base::Result<void> StartGroupCommits(GroupCommitOptions opts);
  /// Returns once every change made before the call is committed (or reported lost).
  void FlushGroupCommits();
  /// Flushes and stops the writer; back to one commit per operation. Idempotent.
  void FinishGroupCommits();

  /// The row of the key; ErrFileNotFound itself when there is none; any other failure
  /// "failed to read cache entry for <abs>: ...".
  base::Result<FileRecord> GetFileStatus(const std::string& domain, const std::string& abs);
  /// GetFileStatus for many files in one read transaction: one result per path, in order,
  /// each as GetFileStatus gives it.
  std::vector<base::Result<FileRecord>> GetFileStatuses(const std::string& domain,
                                                        const std::vector<std::string_view>& paths);

  /// The rows of `domain` whose absolute path lies between `from` and `to` (both included),
  /// in the byte order of the path, in one read: `each` is called for every row as it is read
  /// (the record is reused from row to row) and ends the read early by returning false. Only
  /// what deciding about a file needs is read: the path, Status, LastModified, Size,
  /// LastError, LastModifiedNs and MaybeStored (the other fields stay empty). A row
  /// that cannot be read stops the read with its error. The connection is held until the read
  /// ends: `each` must not use this Manager.
  base::Result<void> ForEachFileInRange(const std::string& domain, std::string_view from, std::string_view to,
                                        const std::function<bool(const FileRecord&)>& each);

  /// Rows and bytes per (domain, status), ordered by domain then status; "" = all domains.
  /// Errors are SQLite's, unwrapped.
  base::Result<std::vector<Summary>> SummaryByDomain(const std::string& domain);
  /// Rows of a domain and status ("" = any), latest upload (else attempt) first, then by
  /// relative path; at most `limit` rows when limit > 0. Errors are SQLite's, unwrapped.
  base::Result<std::vector<FileRecord>> ListByStatus(const std::string& domain, const std::string& status,
                                                     int64_t limit);
  /// ListByStatus one row at a time: `each` is called for every row as it is read, so no
  /// list is held, whatever the count; an error from `each` stops the read and is returned.
  /// The connection is held until the read ends: `each` must not use this Manager.
  base::Result<void> ForEachByStatus(const std::string& domain, const std::string& status, int64_t limit,
                                     const std::function<base::Result<void>(const FileRecord&)>& each);

 private:
  friend base::Result<std::unique_ptr<Manager>> NewManager(std::unique_ptr<Handle> h);
  friend base::Result<std::unique_ptr<Manager>> OpenReadOnly(const std::string& path);
  explicit Manager(std::unique_ptr<Handle> h);

  // The schema migration, run by NewManager at every opening.
  base::Result<void> migrate();
  // For a read-only opening: the schema must be current, since nothing may be migrated.
  // False for a file without any table, which holds no rows.
  base::Result<bool> checkCurrent();
  base::Result<bool> hasLegacyTable(Db& db);
  base::Result<void> copyLegacyRows(Db& db);

  Pool& pool() const;
  base::Result<void> updateStatus(const std::string& domain, const std::string& abs, const std::string& status,
                                  int64_t mtime, int64_t size, const std::string& errText,
                                  std::optional<int64_t> mtimeNs, bool maybeStored, bool wait);
  int addedColumns() const { return !nsColumn_ ? 0 : storedColumn_ ? 2 : 1; }

  std::unique_ptr<Handle> handle_;
  // files_v2 has last_modified_ns: always after a migration, not always in a file opened only
  // to be read, which an older build may have written.
  bool nsColumn_ = true;
  bool storedColumn_ = true;  // likewise maybe_stored
  // The opened file's device and inode, once known (after the migration).
  bool identityKnown_ = false;
  uint64_t dev_ = 0, ino_ = 0;
  std::unique_ptr<GroupWriter> writer_;
  std::atomic<GroupWriter*> groups_{nullptr};  // writer_ while group commits run
};

/// True when `rec` knows its file's modification time to the nanosecond and that time differs
/// from `mtimeNs` within the same second: a change that whole seconds cannot show.
bool ChangedWithinSecond(const FileRecord& rec, int64_t mtimeNs);

/// The result of splitting a key of the older cache layout ("<domain>-<absolute path>").
struct LegacySplit {
  std::string domain, path;
  bool ok;
};

/// Splits at the first "-/"; failing that, before the first drive letter ("-C:\" or "-c:/").
/// On failure both texts are empty.
LegacySplit SplitLegacyKey(std::string_view key);

}  // namespace db
