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

}  // namespace base
