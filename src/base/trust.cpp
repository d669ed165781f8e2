#include "base/trust.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/strings.h"
#include "base/sys.h"

namespace base {

namespace {

// Links are followed this many times at most, as the kernel does.
constexpr int kMaxLinks = 40;

// Root can change anything anyway; anyone else who owns a file could replace what it holds.
bool ownedByUsOrRoot(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

bool writableByOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

std::string ownerText(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return Sprintf("%s (uid %u)", found->pw_name, static_cast<unsigned>(uid));
  }
  return Sprintf("uid %u", static_cast<unsigned>(uid));
}

Error refuse(const char* what, const std::string& path, const struct stat& st) {
  return Error(Sprintf("refusing %s %s: owned by %s, mode %04o; it must be yours or root's and writable by no one else",
                       what, path.c_str(), ownerText(st.st_uid).c_str(), static_cast<unsigned>(st.st_mode & 07777)));
}

// The folder that holds an entry (`entry` null while the entry does not exist yet): whoever
// may write the folder may replace the entry. In a sticky folder only the entry's owner (and
// root) can, so there an entry of ours or root's, or one we are about to create exclusively,
// is safe.
Result<void> checkFolder(const std::string& dir, const struct stat* entry) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();  // created by us, owner-only, when it is needed
    return ErrnoError("stat " + dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) return Ok();  // opening anything in it fails on its own
  const bool sticky = (st.st_mode & S_ISVTX) != 0;
  if (ownedByUsOrRoot(st) && (!writableByOthers(st) || (sticky && (entry == nullptr || ownedByUsOrRoot(*entry))))) {
    return Ok();
  }
  return refuse("folder", dir, st);
}

// A folder reached through a link (a configuration folder kept among dotfiles): the link,
// and the folder holding it, decide where we end up as much as the folder itself.
Result<void> checkFolderLink(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return Ok();
  if (!ownedByUsOrRoot(st)) return refuse("link", dir, st);
  return checkFolder(DirName(dir), &st);
}

Result<std::string> readLink(const std::string& path, const struct stat& st) {
  std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
  ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return ErrnoError("readlink " + path, errno);
  target.resize(static_cast<size_t>(n));
  return target;
}

}  // namespace

Result<std::string> TrustedPath(const std::string& path) {
  std::string cur = path;
  std::string firstLink;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    const std::string dir = DirName(cur);
    TRY(checkFolderLink(dir));
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      // A path through a regular file (ENOTDIR) names nothing either; opening it fails on its own.
      if (errno != ENOENT && errno != ENOTDIR) return ErrnoError("lstat " + cur, errno);
      // Creating the file would follow the link to wherever it points, a place its owner
      // chose and we never checked.
      if (!firstLink.empty()) return Error("refusing " + firstLink + ": symbolic link to " + cur + ", which does not exist");
      TRY(checkFolder(dir, nullptr));
      return cur;
    }
    const bool isLink = S_ISLNK(st.st_mode);
    if (!ownedByUsOrRoot(st) || (!isLink && writableByOthers(st))) return refuse(isLink ? "link" : "file", cur, st);
    TRY(checkFolder(dir, &st));
    if (!isLink) return cur;
    TRY_ASSIGN(const std::string target, readLink(cur, st));
    if (firstLink.empty()) firstLink = cur;
    cur = !target.empty() && target[0] == '/' ? target : JoinPath(dir, target);
  }
  return ErrnoError("open " + path, ELOOP);
}

}  // namespace base
