#pragma once
// Small file helpers shared by every module that reads or replaces a file of its own.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

/// Writes all of `data` to `fd`, resuming after short writes and interruptions.
/// "write <shown>: <cause>".
Result<void> WriteAll(int fd, std::string_view data, const std::string& shown);

/// The error ReadAll returns when the content passes its bound (identity, see Error::Is);
/// callers say the bound in their own words.
const Error& ErrTooLarge();

/// What is left of `fd`, read to its end. A regular file larger than `maxBytes` is refused
/// before it is read; a file that grows while it is read, or a pipe, is held to the same
/// bound. Errors: ErrTooLarge(), "read <shown>: <cause>". The descriptor stays open.
Result<std::string> ReadAll(int fd, const std::string& shown, size_t maxBytes = SIZE_MAX);

/// Renames `from` over `to` in one step, then syncs `to`'s folder so that the rename itself
/// reaches the disk (a folder that cannot be synced is no failure: the rename is done).
/// "rename <from> <to>: <cause>".
Result<void> RenameDurably(const std::string& from, const std::string& to);

/// A new file written beside the place it is meant for and then renamed over it, so that a
/// reader or a crash sees the old content or the new, never a mix. Unless it is committed or
/// kept, the file is removed when the object goes (and on every failure of Commit).
class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile() { Discard(); }
  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&& o) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  /// Creates "<dir>/<namePrefix><random number>" exclusively (another name when that one
  /// is taken), with exactly `mode` whatever the umask. Errors: "create temporary file in
  /// <dir>: <cause>", "chmod <path>: <cause>".
  static Result<StagedFile> Create(const std::string& dir, std::string_view namePrefix, mode_t mode);

  bool IsOpen() const { return fd_ >= 0; }
  /// The file's path; "" once it was committed, kept or discarded.
  const std::string& Path() const { return path_; }
  int Fd() const { return fd_; }

  /// WriteAll to the file: "write <path>: <cause>".
  Result<void> Write(std::string_view data);
  /// Flushes the content to the disk: "sync <path>: <cause>".
  Result<void> Sync();
  /// Closes the descriptor; the file stays staged. "close <path>: <cause>".
  Result<void> Close();
  /// Syncs and closes the file (as far as not done yet) and renames it over `target`
  /// (RenameDurably). On failure the file is removed.
  Result<void> Commit(const std::string& target);
  /// Lets the file stay where it is (its descriptor closed): returns its path and no longer
  /// removes it.
  std::string Keep();
  /// Closes and removes the file now.
  void Discard();

 private:
  int fd_ = -1;
  bool synced_ = false;
  std::string path_;
};

}  // namespace base
