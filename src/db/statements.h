#pragma once
// The cache's write statements, shared by the single-row operations and the group writer.
// Connections cache compiled statements by the address of their text: one definition each.
// last_modified_ns is the one column a build without it does not know: it is written by these
// statements only, and never needed by that build's own.

namespace db::sql {

inline constexpr char kAddFile[] =
    "INSERT INTO files_v2 (domain, absolute_path, relative_path, status, last_modified, size, "
    "upload_attempt_count, last_attempt_time, last_modified_ns) VALUES (?, ?, ?, ?, ?, ?, 0, NULL, ?) "
    "ON CONFLICT(domain, absolute_path) DO UPDATE SET relative_path = excluded.relative_path, "
    "status = excluded.status, last_modified = excluded.last_modified, size = excluded.size, "
    "last_modified_ns = excluded.last_modified_ns";

inline constexpr char kUpdateFileStatus[] =
    "UPDATE files_v2 SET status = ?, last_modified = ?, size = ?, "
    "upload_attempt_count = upload_attempt_count + 1, last_attempt_time = ?, last_error = ?, last_modified_ns = ? "
    "WHERE domain = ? AND absolute_path = ?";

inline constexpr char kMarkUploaded[] =
    "UPDATE files_v2 SET status = 'UPLOADED', relative_path = ?, last_modified = ?, size = ?, "
    "last_attempt_time = ?, uploaded_at = ?, last_error = '', last_modified_ns = ? "
    "WHERE domain = ? AND absolute_path = ?";

inline constexpr char kUpdateFileTimes[] =
    "UPDATE files_v2 SET last_modified = ?, size = ?, last_modified_ns = ? WHERE domain = ? AND absolute_path = ?";

}  // namespace db::sql
