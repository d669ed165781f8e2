#include "walker/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <utility>

#include "base/strings.h"
#include "base/sys.h"
#include "walker/testing.h"

namespace walker {

namespace {

ListedHook listedHook = nullptr;

struct Entry {
  std::string name;
  unsigned char type;  // DT_* from the directory listing
};

// One open folder on the way down: its entries, sorted, and how far we are through them.
// Folders are opened relative to their parent's descriptor, so a folder swapped for a link
// while we walk can never lead us out of the tree, and path length is no limit.
class Frame {
 public:
  Frame(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~Frame() {
    if (fd_ >= 0) ::close(fd_);
  }
  Frame(Frame&& o) noexcept
      : entries(std::move(o.entries)), next(o.next), fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  Frame& operator=(Frame&&) = delete;
  Frame(const Frame&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  std::vector<Entry> entries;
  size_t next = 0;

 private:
  int fd_;
  std::string path_;  // as reported: the cleaned root, then names joined with "/"
};

// Reads the whole folder, then sorts by the names' bytes (std::string compares as unsigned
// char, the order the service and the cache expect).
base::Result<void> readEntries(Frame& f, std::vector<char>& buf) {
  while (true) {
    long n = ::getdents64(f.fd(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("readdirent " + f.path(), errno);
    }
    if (n == 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<const struct dirent64*>(buf.data() + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      f.entries.push_back({name, d->d_type});
    }
  }
  std::sort(f.entries.begin(), f.entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return base::Ok();
}

std::string childPath(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  if (!dir.empty() && dir.back() == '/') return dir + name;  // only for the root "/"
  return dir + "/" + name;
}

}  // namespace

void SetListedHookForTesting(ListedHook hook) { listedHook = hook; }

base::Result<std::vector<FileInfo>> FindFiles(const std::string& root) {
  std::vector<FileInfo> out;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return base::ErrnoError("lstat " + root, errno);
  if (S_ISREG(st.st_mode)) {
    out.push_back({root, static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_size)});
    return out;
  }
  if (!S_ISDIR(st.st_mode)) return out;  // a link (never looked through), a pipe, a device...

  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  int rootFd = ::open(root.c_str(), kDirFlags);
  if (rootFd < 0) return base::ErrnoError("open " + root, errno);
  std::vector<char> buf(256 * 1024);
  std::vector<Frame> stack;
  stack.emplace_back(rootFd, base::CleanPath(root));
  TRY(readEntries(stack.back(), buf));
  if (listedHook) listedHook(stack.back().path());

  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.entries.size()) {
      stack.pop_back();
      continue;
    }
    const Entry& e = f.entries[f.next++];
    bool isDir = e.type == DT_DIR;
    if (!isDir) {
      // Links, pipes, sockets and devices are known from the listing and need no query.
      if (e.type != DT_REG && e.type != DT_UNKNOWN) continue;
      if (::fstatat(f.fd(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished, say
      if (S_ISREG(st.st_mode)) {
        out.push_back({childPath(f.path(), e.name), static_cast<int64_t>(st.st_mtim.tv_sec),
                       static_cast<int64_t>(st.st_size)});
        continue;
      }
      if (!S_ISDIR(st.st_mode)) continue;
      isDir = true;
    }
    int fd = ::openat(f.fd(), e.name.c_str(), kDirFlags);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT) continue;  // removed since the listing
      if (err == ENOTDIR || err == ELOOP) {
        // Replaced since the listing by something that is not a folder: take it as it is now.
        if (::fstatat(f.fd(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
          out.push_back({childPath(f.path(), e.name), static_cast<int64_t>(st.st_mtim.tv_sec),
                         static_cast<int64_t>(st.st_size)});
        }
        continue;
      }
      return base::ErrnoError("open " + childPath(f.path(), e.name), err);
    }
    std::string path = childPath(f.path(), e.name);
    stack.emplace_back(fd, std::move(path));  // invalidates f
    TRY(readEntries(stack.back(), buf));
    if (listedHook) listedHook(stack.back().path());
  }
  return out;
}

}  // namespace walker
