/*
 * Works through trees level by level, opening each folder relative to its parent's descriptor so
 * that the kernel sees one short name at a time. MakeDeepTree holds at most two folders open,
 * whatever the depth. removeAt keeps one open per level while it recurses, so RemoveTree needs a
 * descriptor limit above the tree's depth and belongs after an FdLimit has ended.
 */
#include "support/deeptree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace testsupport {

std::string MakeDeepTree(const std::string& root, int levels, const std::string& segment,
                         const std::function<void(int dirFd, int level)>& atLevel) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "open " << root << ": " << std::strerror(errno);
    return "";
  }
  std::string rel;
  for (int level = 1; level <= levels; ++level) {
    // An existing folder is accepted, so a second call can extend or revisit a tree.
    if (::mkdirat(fd, segment.c_str(), 0755) != 0 && errno != EEXIST) {
      ADD_FAILURE() << "mkdir at level " << level << ": " << std::strerror(errno);
      ::close(fd);
      return "";
    }
    int next = ::openat(fd, segment.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    ::close(fd);
    if (next < 0) {
      ADD_FAILURE() << "open at level " << level << ": " << std::strerror(errno);
      return "";
    }
    fd = next;
    rel += (rel.empty() ? "" : "/") + segment;
    // The descriptor is closed in the next round, so the callback must not keep it.
    if (atLevel) atLevel(fd, level);
  }
  ::close(fd);
  return rel;
}

void WriteFileAt(int dirFd, const std::string& name, const std::string& content) {
  int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

namespace {

void removeAt(int parentFd, const char* name) {
  // Files and symbolic links fail to open with these flags and are unlinked themselves; a link's
  // target stays.
  int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    ::unlinkat(parentFd, name, 0);
    return;
  }
  ::fchmod(fd, 0700);
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so it gets a duplicate and fd remains usable
  // below.
  if (DIR* d = ::fdopendir(::dup(fd))) {
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  for (const std::string& n : names) removeAt(fd, n.c_str());
  ::close(fd);
  ::unlinkat(parentFd, name, AT_REMOVEDIR);
}

}  // namespace

void RemoveTree(const std::string& path) { removeAt(AT_FDCWD, path.c_str()); }

FdLimit::FdLimit(rlim_t soft) {
  ::getrlimit(RLIMIT_NOFILE, &old_);
  struct rlimit lowered = old_;
  // The hard limit stays, which lets the destructor raise the soft one again without privileges.
  lowered.rlim_cur = soft;
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0) << std::strerror(errno);
}

FdLimit::~FdLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }

}  // namespace testsupport
