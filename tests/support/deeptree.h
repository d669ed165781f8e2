#pragma once
#include <sys/resource.h>

#include <functional>
#include <string>

namespace testsupport {

/// Creates `levels` nested folders named `segment` below `root` (which must exist), walking
/// down by descriptor so the path may be far longer than PATH_MAX. `atLevel(dirFd, level)` is
/// called in each new folder (level 1 is the first) to put entries there with *at() calls.
/// Returns the relative path of the deepest folder; "" (and a test failure) on error.
std::string MakeDeepTree(const std::string& root, int levels, const std::string& segment,
                         const std::function<void(int dirFd, int level)>& atLevel = {});

/// Creates an empty file (or writes `content`) named `name` in the open folder `dirFd`.
void WriteFileAt(int dirFd, const std::string& name, const std::string& content = "");

/// Removes `path` and everything below it by descriptor, whatever the length of the paths
/// below it. No error when it does not exist.
void RemoveTree(const std::string& path);

/// Lowers the soft limit of open descriptors of this process (inherited by children started
/// meanwhile) and restores it on destruction.
class FdLimit {
 public:
  explicit FdLimit(rlim_t soft);
  ~FdLimit();
  FdLimit(const FdLimit&) = delete;
  FdLimit& operator=(const FdLimit&) = delete;

 private:
  struct rlimit old_ {};
};

}  // namespace testsupport
