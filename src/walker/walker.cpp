#include "walker/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <utility>

#include "base/strings.h"
#include "base/sys.h"
#include "walker/testing.h"

namespace walker {

namespace {

ListedHook listedHook = nullptr;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// Folders kept open below the root at any time. A deeper folder's ancestors are closed on the
// way down and opened again, by name from the nearest open one, on the way back up; a few
// per thousand levels is all that costs.
constexpr size_t kMaxOpenFolders = 16;

struct Listed {
  std::string name;
  unsigned char type;  // DT_* from the directory listing
};

// One folder on the way down: its entries, sorted, and how far we are through them.
struct Frame {
  std::string path;  // the cleaned root, then names joined with "/"
  size_t relStart;   // where the part below the root begins in `path`
  std::string name;  // its name in the parent (empty for the root)
  int fd = -1;       // -1 while closed to save descriptors
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<Listed> entries;
  size_t next = 0;
};

// Reads the whole folder, then sorts by the names' bytes (std::string compares as unsigned
// char, the order the service and the cache expect).
base::Result<void> readEntries(Frame& f, std::vector<char>& buf) {
  while (true) {
    long n = ::getdents64(f.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("readdirent " + f.path, errno);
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
  std::sort(f.entries.begin(), f.entries.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return base::Ok();
}

std::string childPath(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  if (!dir.empty() && dir.back() == '/') return dir + name;  // only for the root "/"
  return dir + "/" + name;
}

class Walker {
 public:
  explicit Walker(const Visitor& visit) : visit_(visit), buf_(256 * 1024) {}
  ~Walker() {
    for (Frame& f : stack_) closeFrame(f);
  }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  base::Result<void> run(const std::string& root) {
    int fd = ::open(root.c_str(), kDirFlags);
    if (fd < 0) return base::ErrnoError("open " + root, errno);
    std::string clean = base::CleanPath(root);
    size_t relStart = clean == "." ? 0 : clean.size() + (clean.back() == '/' ? 0 : 1);
    TRY(push(fd, std::move(clean), relStart, ""));

    while (!stack_.empty()) {
      if (stack_.back().next == stack_.back().entries.size()) {
        closeFrame(stack_.back());
        stack_.pop_back();
        continue;
      }
      TRY(reopenTop());
      Frame& f = stack_.back();
      // Each entry is visited once: its name moves out rather than being copied.
      const Listed e = std::move(f.entries[f.next++]);
      TRY(visitEntry(f, e));
    }
    return base::Ok();
  }

 private:
  base::Result<void> visitEntry(Frame& f, const Listed& e) {
    const std::string path = childPath(f.path, e.name);
    struct stat st {};
    const struct stat* known = nullptr;
    bool isDir = e.type == DT_DIR;
    if (e.type == DT_UNKNOWN) {
      // Some file systems do not fill in the type; ask without following a link.
      if (::fstatat(f.fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::Ok();  // vanished, say
      known = &st;
      isDir = S_ISDIR(st.st_mode);
    }
    if (!visit(f, path, e, isDir, known) || !isDir) return base::Ok();

    int fd = ::openat(f.fd, e.name.c_str(), kDirFlags);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT) return base::Ok();  // removed since the listing
      if (err == ENOTDIR || err == ELOOP) {
        // Replaced since the listing by something that is not a folder: take it as it is now.
        if (::fstatat(f.fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
          visit(f, path, Listed{e.name, DT_UNKNOWN}, false, &st);
        }
        return base::Ok();
      }
      return base::ErrnoError("open " + path, err);
    }
    const size_t relStart = f.relStart;
    return push(fd, path, relStart, e.name);  // invalidates f
  }

  bool visit(const Frame& f, const std::string& path, const Listed& e, bool isDir, const struct stat* st) {
    Entry entry{path, std::string_view(path).substr(f.relStart), e.name, isDir, e.type, st, f.fd};
    return visit_(entry);
  }

  base::Result<void> push(int fd, std::string path, size_t relStart, std::string name) {
    Frame f;
    f.path = std::move(path);
    f.relStart = relStart;
    f.name = std::move(name);
    f.fd = fd;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      f.dev = st.st_dev;
      f.ino = st.st_ino;
    }
    stack_.push_back(std::move(f));
    TRY(readEntries(stack_.back(), buf_));
    if (listedHook) listedHook(stack_.back().path);
    // Keep the root and the deepest folders open; close the oldest of the others.
    if (stack_.size() > kMaxOpenFolders + 1) closeFrame(stack_[stack_.size() - kMaxOpenFolders - 1]);
    return base::Ok();
  }

  // Opens the folder on top of the stack again when it was closed on the way down: by name
  // from its nearest open ancestor, checking that each folder is still the one listed.
  base::Result<void> reopenTop() {
    size_t top = stack_.size() - 1;
    if (stack_[top].fd >= 0) return base::Ok();
    size_t open = top;
    while (stack_[open].fd < 0) --open;  // the root is never closed
    for (size_t i = open + 1; i <= top; ++i) {
      Frame& f = stack_[i];
      int fd = ::openat(stack_[i - 1].fd, f.name.c_str(), kDirFlags);
      if (fd < 0) return base::ErrnoError("open " + f.path, errno);
      struct stat st {};
      if (::fstat(fd, &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino) {
        ::close(fd);
        return base::ErrnoError("open " + f.path, ESTALE);  // moved away while we were below it
      }
      f.fd = fd;
      if (i > kMaxOpenFolders && i - kMaxOpenFolders > open) closeFrame(stack_[i - kMaxOpenFolders]);
    }
    return base::Ok();
  }

  void closeFrame(Frame& f) {
    if (f.fd >= 0) ::close(f.fd);
    f.fd = -1;
  }

  const Visitor& visit_;
  std::vector<char> buf_;
  std::vector<Frame> stack_;
};

}  // namespace

void SetListedHookForTesting(ListedHook hook) { listedHook = hook; }

base::Result<void> Walk(const std::string& root, const Visitor& visit) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return base::ErrnoError("lstat " + root, errno);
  if (!S_ISDIR(st.st_mode)) return base::Ok();  // a file, a link (never looked through), a pipe...
  Walker w(visit);
  return w.run(root);
}

base::Result<std::vector<FileInfo>> FindFiles(const std::string& root) {
  std::vector<FileInfo> out;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return base::ErrnoError("lstat " + root, errno);
  if (S_ISREG(st.st_mode)) {
    out.push_back({root, static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_size),
                       static_cast<int64_t>(st.st_mtim.tv_nsec)});
    return out;
  }
  TRY(Walk(root, [&out](const Entry& e) {
    if (e.IsDir) return true;
    if (auto f = RegularFile(e)) out.push_back(std::move(*f));
    return false;
  }));
  return out;
}

std::optional<FileInfo> RegularFile(const Entry& e) {
  // Links, pipes, sockets and devices are known from the listing and need no query.
  if (e.IsDir || (e.Type != DT_REG && e.Type != DT_UNKNOWN)) return std::nullopt;
  struct stat own {};
  const struct stat* s = e.Stat;
  if (s == nullptr) {
    if (::fstatat(e.DirFd, std::string(e.Name).c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;  // vanished
    s = &own;
  }
  if (!S_ISREG(s->st_mode)) return std::nullopt;
  return FileInfo{e.Path, static_cast<int64_t>(s->st_mtim.tv_sec), static_cast<int64_t>(s->st_size),
                  static_cast<int64_t>(s->st_mtim.tv_nsec)};
}

}  // namespace walker
