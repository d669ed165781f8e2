#pragma once
// Whether a file that holds tokens (or names every synced file) can be trusted: another user
// of the machine must be able neither to read what we write there nor to slip in a file of
// their own for us to read or to write through.
#include <string>

#include "base/error.h"

namespace base {

/// The file `path` finally names, its symbolic links followed, once everything on the way is
/// found trustworthy: the file (when it exists), the folder that holds it, and each link on
/// the way with the folder that holds that link must belong to the running user or to root
/// and be writable by no one else. A folder that others may write but that is sticky (like
/// /tmp) is accepted for a file or link of our own or root's: the sticky bit keeps others
/// from replacing it. A missing file is no error (the returned path is where to create it),
/// and neither is a missing folder; a dangling link is. Errors (nothing is changed):
/// "refusing <folder|file|link> <path>: owned by <user> (uid <n>), mode <0nnn>; ...",
/// "refusing <path>: symbolic link to <target>, which does not exist", "lstat <path>: ...".
Result<std::string> TrustedPath(const std::string& path);

}  // namespace base
