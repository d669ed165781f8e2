#pragma once
#include <string>

#include "base/error.h"

namespace base {

/// Payload of errors that come from a system call, so callers can test the errno.
struct Errno {
  int code;
};

/// "<what>: <strerror(code)>", carrying Errno{code}.
Error ErrnoError(const std::string& what, int code);

/// The errno carried by `e` or any of its causes, or 0.
int ErrnoOf(const Error& e);

/// Creates `dir` and every missing parent with `mode`, less the umask, or exactly `mode`
/// when `exactMode` is set. A folder that appears meanwhile (another run creating the same
/// one) is no error; a non-folder in the way is ("mkdir <dir>: Not a directory").
Result<void> MkdirAll(const std::string& dir, unsigned mode, bool exactMode);

}  // namespace base
