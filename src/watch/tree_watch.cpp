// The kernel's change notices (inotify), one watch per folder, read into changes of paths.
// A folder that appears is watched by whoever handles its Change, and what it holds already
// is looked at then: notices only tell what happens after the watch is in place.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/strings.h"
#include "base/sys.h"
#include "watch/watch.h"

namespace watch {
namespace {

constexpr uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                           IN_EXCL_UNLINK;

int64_t envNumber(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return -1;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  return (end != nullptr && *end == '\0' && n >= 0) ? n : -1;
}

std::string join(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

}  // namespace

TreeWatch::TreeWatch(int fd, std::string root) : fd_(fd), root_(std::move(root)) {
  testLimit_ = envNumber("KELVANE_TEST_WATCH_LIMIT");
  testDropAfter_ = envNumber("KELVANE_TEST_WATCH_DROP_AFTER");
}

TreeWatch::TreeWatch(TreeWatch&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      root_(std::move(o.root_)),
      byWd_(std::move(o.byWd_)),
      byPath_(std::move(o.byPath_)),
      testLimit_(o.testLimit_),
      testDropAfter_(o.testDropAfter_),
      seen_(o.seen_) {}

TreeWatch::~TreeWatch() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<TreeWatch> TreeWatch::Open(std::string root) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::ErrnoError("cannot watch " + root + ": inotify_init1", errno);
  return TreeWatch(fd, std::move(root));
}

base::Result<void> TreeWatch::Add(const std::string& rel) {
  const std::string abs = rel.empty() ? root_ : root_ + "/" + rel;
  if (testLimit_ >= 0 && !byPath_.contains(rel) && static_cast<int64_t>(byPath_.size()) >= testLimit_) {
    return base::ErrnoError("inotify_add_watch " + abs, ENOSPC);
  }
  const int wd = ::inotify_add_watch(fd_, abs.c_str(), kMask);
  if (wd < 0) return base::ErrnoError("inotify_add_watch " + abs, errno);
  // The same folder under a new name (moved before its old watch was dropped) keeps its
  // watch: only the name it is known by changes.
  if (auto it = byWd_.find(wd); it != byWd_.end() && it->second != rel) byPath_.erase(it->second);
  if (auto it = byPath_.find(rel); it != byPath_.end() && it->second != wd) byWd_.erase(it->second);
  byWd_[wd] = rel;
  byPath_[rel] = wd;
  return base::Ok();
}

std::vector<std::string> TreeWatch::WatchedBelow(const std::string& rel) const {
  std::vector<std::string> out;
  if (rel.empty()) {
    for (const auto& [p, wd] : byPath_) out.push_back(p);
    return out;
  }
  // Paths below rel sort after it, but so do names that only start with it ("rel-x",
  // "rel.x"): those sort before "rel/" and are stepped over; the first path that no longer
  // starts with rel ends the range.
  for (auto it = byPath_.lower_bound(rel); it != byPath_.end(); ++it) {
    const std::string& p = it->first;
    if (p.compare(0, rel.size(), rel) != 0) break;
    if (p.size() == rel.size() || p[rel.size()] == '/') {
      out.push_back(p);
    } else if (p[rel.size()] > '/') {
      break;
    }
  }
  return out;
}

void TreeWatch::RemoveTree(const std::string& rel) {
  for (const std::string& p : WatchedBelow(rel)) {
    auto it = byPath_.find(p);
    if (it == byPath_.end()) continue;
    (void)::inotify_rm_watch(fd_, it->second);
    byWd_.erase(it->second);
    byPath_.erase(it);
  }
}

void TreeWatch::forget(int wd) {
  auto it = byWd_.find(wd);
  if (it == byWd_.end()) return;
  byPath_.erase(it->second);
  byWd_.erase(it);
}

base::Result<void> TreeWatch::Read(std::vector<Change>& out) {
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return base::Ok();
      return base::ErrnoError("read inotify", errno);
    }
    if (n == 0) return base::Ok();
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (testDropAfter_ >= 0 && ++seen_ > testDropAfter_) {
        // As the kernel does when its queue is full: the rest is lost, and it says so.
        testDropAfter_ = -1;
        out.push_back(Change{Change::Kind::Overflow, ""});
        break;
      }
      if (ev->mask & IN_Q_OVERFLOW) {
        out.push_back(Change{Change::Kind::Overflow, ""});
        continue;
      }
      auto dir = byWd_.find(ev->wd);
      if (dir == byWd_.end()) continue;  // a watch dropped since
      if (ev->mask & IN_IGNORED) {
        forget(ev->wd);
        continue;
      }
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // A folder below is told by its parent's notice; the root has no parent here.
        if (dir->second.empty()) out.push_back(Change{Change::Kind::RootGone, ""});
        continue;
      }
      if (ev->len == 0) continue;
      const std::string path = join(dir->second, std::string_view(ev->name, ::strnlen(ev->name, ev->len)));
      if (ev->mask & IN_ISDIR) {
        if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
          out.push_back(Change{Change::Kind::Folder, path});
        } else if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
          RemoveTree(path);
          out.push_back(Change{Change::Kind::FolderGone, path});
        }
        continue;
      }
      if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
        out.push_back(Change{Change::Kind::Gone, path});
      } else {
        out.push_back(Change{Change::Kind::File, path});
      }
    }
  }
}

}  // namespace watch
