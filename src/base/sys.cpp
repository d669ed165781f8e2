#include "base/sys.h"

#include <cstring>

namespace base {

Error ErrnoError(const std::string& what, int code) {
  std::string text = what.empty() ? std::string(std::strerror(code)) : what + ": " + std::strerror(code);
  return Error::WithPayload(std::move(text), Errno{code});
}

int ErrnoOf(const Error& e) {
  const Errno* p = e.As<Errno>();
  return p ? p->code : 0;
}

}  // namespace base
