#pragma once
#include <string>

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

/// Writes `content` to `path`, creating missing parent folders.
void WriteFile(const std::string& path, const std::string& content);
/// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
/// The mode bits (& 07777) of a path, or -1.
int FileMode(const std::string& path);
bool Exists(const std::string& path);

}  // namespace testsupport
