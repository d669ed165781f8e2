#pragma once
#include <sys/stat.h>

#include <string>
#include <vector>

namespace testsupport {

/// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction
/// (permissions are restored first so read-only fixtures go too).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  /// path() + "/" + rel
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

/// Writes `content` to `path`, creating missing parent folders; its time is set a few seconds
/// back, as a file at rest has it.
void WriteFile(const std::string& path, const std::string& content);
/// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
/// The mode bits (& 07777) of a path, or -1.
int FileMode(const std::string& path);
bool Exists(const std::string& path);
/// The names in a folder (without "." and ".."), sorted; empty when it cannot be read.
std::vector<std::string> ListDir(const std::string& dir);

/// Sets the process's umask for the life of the object.
struct UmaskGuard {
  explicit UmaskGuard(mode_t m) : old(::umask(m)) {}
  ~UmaskGuard() { ::umask(old); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;
  mode_t old;
};

}  // namespace testsupport
