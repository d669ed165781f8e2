#include "base/sys.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace base {

Error ErrnoError(const std::string& what, int code) {
  std::string text = what.empty() ? std::string(std::strerror(code)) : what + ": " + std::strerror(code);
  return Error::WithPayload(std::move(text), Errno{code});
}

int ErrnoOf(const Error& e) {
  const Errno* p = e.As<Errno>();
  return p ? p->code : 0;
}

Result<void> MkdirAll(const std::string& dir, unsigned mode, bool exactMode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return ErrnoError("mkdir " + dir, ENOTDIR);
  }
  std::string parent = DirName(dir);
  if (parent != dir) TRY(MkdirAll(parent, mode, exactMode));
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return ErrnoError("mkdir " + dir, err);
  }
  if (exactMode && ::chmod(dir.c_str(), mode) != 0) return ErrnoError("chmod " + dir, errno);
  return Ok();
}

}  // namespace base
