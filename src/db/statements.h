#pragma once
// The cache's write statements, shared by the single-row operations and the group writer.
// Connections cache compiled statements by the address of their text: one definition each.
// last_modified_ns and maybe_stored are columns a build without them does not know: they are
// written by these statements only, and never needed by that build's own.
//
// maybe_stored says that the service may hold a copy of the file that the row does not vouch
// for: a body went out (or was about to) without an answer that settled it, or, on an
// UPLOADED row, the copy was read while the file could still change unseen. It holds the
// row's attempt count at the time it was written and is believed only while that count is
// unchanged: a build that does not know the column counts every status it writes, which
// leaves the mark stale instead of wrong.

namespace db::sql {

inline constexpr char kAddFile[] =
    "INSERT INTO files_v2 (domain, absolute_path, relative_path, status, last_modified, size, "
    "upload_attempt_count, last_attempt_time, last_modified_ns) VALUES (?, ?, ?, ?, ?, ?, 0, NULL, ?) "
    "ON CONFLICT(domain, absolute_path) DO UPDATE SET relative_path = excluded.relative_path, "
    "status = excluded.status, last_modified = excluded.last_modified, size = excluded.size, "
    "last_modified_ns = excluded.last_modified_ns";

inline constexpr char kUpdateFileStatus[] =
    "UPDATE files_v2 SET status = ?, last_modified = ?, size = ?, "
    "upload_attempt_count = upload_attempt_count + 1, last_attempt_time = ?, last_error = ?, last_modified_ns = ?, "
    "maybe_stored = CASE WHEN ?9 THEN upload_attempt_count + 1 END "
    "WHERE domain = ?7 AND absolute_path = ?8";

inline constexpr char kMarkUploaded[] =
    "UPDATE files_v2 SET status = 'UPLOADED', relative_path = ?, last_modified = ?, size = ?, "
    "last_attempt_time = ?, uploaded_at = ?, last_error = '', last_modified_ns = ?, "
    "maybe_stored = CASE WHEN ?9 THEN upload_attempt_count END "
    "WHERE domain = ?7 AND absolute_path = ?8";

inline constexpr char kUpdateFileTimes[] =
    "UPDATE files_v2 SET last_modified = ?, size = ?, last_modified_ns = ? WHERE domain = ? AND absolute_path = ?";

/// Marks a file as possibly stored without counting an attempt: ahead of its upload.
inline constexpr char kMarkMaybeStored[] =
    "UPDATE files_v2 SET maybe_stored = upload_attempt_count WHERE domain = ? AND absolute_path = ?";

/// Takes back a mark made ahead of an upload that never started.
inline constexpr char kUnmarkMaybeStored[] =
    "UPDATE files_v2 SET maybe_stored = NULL WHERE domain = ? AND absolute_path = ? "
    "AND maybe_stored = upload_attempt_count";

}  // namespace db::sql
