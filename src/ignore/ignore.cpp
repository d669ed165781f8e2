/*
 * Decides which entries of a folder tree are left out, using pattern lists found in the folders
 * themselves and a list held in top_. ParseList and ParsePattern turn text into checked patterns;
 * TreeFilter reads the list of each folder it keeps and stacks it in a Matcher, which picks the
 * pattern that decides. Begin must come before Judge, and Judge must see each folder right before
 * its contents, because it drops the lists of folders whose path is no longer the parent. folders_
 * and the Matcher's stack are pushed and popped together.
 */
#include "ignore/ignore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/strings.h"
#include "base/sys.h"

namespace ignore {

namespace {

bool knownClass(std::string_view name) {
  static constexpr std::string_view kClasses[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                                  "lower", "print", "punct", "space", "upper", "xdigit"};
  for (std::string_view c : kClasses) {
    if (c == name) return true;
  }
  return false;
}

// Finds what would keep the glob from ever matching, reading it the way Wildmatch does.
// Returns "" when the glob is well formed. Offsets are told in the pattern as written, which
// has `shift` more bytes in front of the glob.
std::string globProblem(std::string_view g, size_t shift) {
  size_t i = 0;
  // Reads past the end give a zero byte, so the loop below can look ahead before it tests the
  // bounds.
  auto at = [&](size_t k) { return k < g.size() ? g[k] : '\0'; };
  while (i < g.size()) {
    char c = g[i];
    if (c == '\\') {
      if (i + 1 >= g.size()) return "trailing backslash";
      i += 2;
      continue;
    }
    if (c != '[') {
      ++i;
      continue;
    }
    // For "!/a[b" the glob is "a[b" with a shift of 2, so the bracket at 1 is reported at offset
    // 3, where the user sees it.
    size_t open = i + shift;
    size_t k = i + 1;
    if (at(k) == '!' || at(k) == '^') ++k;
    // The first member is literal, "]" included; then members up to the closing "]".
    bool first = true;
    for (;;) {
      char m = at(k);
      if (k >= g.size()) return "no closing ] for the [ at offset " + std::to_string(open);
      // In "[]a]" the first "]" is a member and the last one closes. In "[!]" the only "]" is a
      // member too, so the set is never closed.
      if (m == ']' && !first) break;
      first = false;
      if (m == '\\') {
        if (k + 1 >= g.size()) return "no closing ] for the [ at offset " + std::to_string(open);
        k += 2;
        continue;
      }
      if (m == '[' && at(k + 1) == ':') {
        size_t s = k + 2;
        size_t q = g.find(']', s);
        if (q == std::string_view::npos) return "no closing ] for the [ at offset " + std::to_string(open);
        // Without q > s the one ":" of "[[:]" would count as both ends of a class, and the name's
        // length would wrap below zero. When no ":" stands before the "]", the inner "[" is an
        // ordinary member.
        if (q > s && g[q - 1] == ':') {
          // In "[[:alpha:]x]" s is 3 and q is 9, so the name takes 9 - 3 - 1 = 5 bytes, "alpha",
          // and reading goes on at "x".
          std::string_view name = g.substr(s, q - s - 1);
          if (!knownClass(name)) return "unknown character class [:" + std::string(name) + ":]";
          k = q + 1;
          continue;
        }
      }
      ++k;
    }
    i = k + 1;
  }
  return "";
}

// Drops trailing blanks, except one escaped with a backslash (and what precedes it).
std::string_view trimTrailingSpaces(std::string_view s) {
  size_t end = s.size();
  size_t lastSpace = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ') {
      // Holds the start of the current run of blanks; any other character resets it. "a b  " ends
      // with the run at 3 and becomes "a b". Tabs are not blanks here.
      if (lastSpace == std::string_view::npos) lastSpace = i;
    } else if (s[i] == '\\') {
      // Skips the escaped character, so a blank after a backslash never starts a run and survives
      // the trim.
      ++i;
      if (i >= s.size()) return s;  // a lone trailing backslash: left for ParsePattern to refuse
      lastSpace = std::string_view::npos;
    } else {
      lastSpace = std::string_view::npos;
    }
  }
  if (lastSpace != std::string_view::npos) end = lastSpace;
  return s.substr(0, end);
}

bool matches(const Pattern& pt, const std::string& base, std::string_view rel, std::string_view name, bool isDir) {
  if (pt.DirOnly && !isDir) return false;
  // A pattern without an inner or leading slash is held against the last name alone, with no look
  // at `base`. It stays within its folder only because the list is on the stack just while the
  // walk is below that folder.
  if (!pt.Anchored) return Wildmatch(pt.Glob, name, false);
  std::string_view below = rel;
  if (!base.empty()) {
    // With base "src", "src/a.c" leaves "a.c", while "srcs/a" fails at the slash test. The size
    // test comes first so that rel[base.size()] is in range.
    if (rel.size() <= base.size() || rel.compare(0, base.size(), base) != 0 || rel[base.size()] != '/') return false;
    below = rel.substr(base.size() + 1);
  }
  return Wildmatch(pt.Glob, below, true);
}

// The last pattern of `l` that matches decides; nullptr when none does.
const Pattern* lastMatch(const List& l, std::string_view rel, std::string_view name, bool isDir) {
  // Searched from the end, so a later "!keep.log" overrides an earlier "*.log" in the same list.
  for (auto it = l.Patterns.rbegin(); it != l.Patterns.rend(); ++it) {
    if (matches(*it, l.Base, rel, name, isDir)) return &*it;
  }
  return nullptr;
}

}  // namespace

base::Result<Pattern> ParsePattern(std::string_view text) {
  Pattern p;
  p.Text = std::string(text);
  std::string_view g = text;
  if (!g.empty() && g.front() == '!') {
    p.Negated = true;
    g.remove_prefix(1);
  }
  // Taken off before the search for a slash, so "build/" is not anchored and matches at any depth,
  // while "/build" and "a/b" are tied to the list's folder. "!/out/" sets all three flags and
  // leaves the glob "out".
  if (!g.empty() && g.back() == '/') {
    p.DirOnly = true;
    g.remove_suffix(1);
  }
  p.Anchored = g.find('/') != std::string_view::npos;
  if (p.Anchored && g.front() == '/') g.remove_prefix(1);
  // The shift is the distance between two pointers, so `g` must remain a view into `text` and not
  // become a copy.
  if (std::string problem = globProblem(g, static_cast<size_t>(g.data() - text.data())); !problem.empty()) {
    return base::Error("invalid pattern " + base::Quote(text) + ": " + problem);
  }
  p.Glob = std::string(g);
  return p;
}

base::Result<List> ParseList(std::string_view text, std::string base) {
  List out;
  out.Base = std::move(base);
  if (base::HasPrefix(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  int lineNo = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Counts blank and comment lines too, so that the number in an error is the one an editor
    // shows.
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Tested before trimming and only in the first column: " #a" and "\#a" are patterns, not
    // comments.
    if (line.empty() || line.front() == '#') continue;
    line = trimTrailingSpaces(line);
    if (line.empty()) continue;
    base::Result<Pattern> p = ParsePattern(line);
    // One bad line fails the whole list; the patterns before it are not used.
    if (!p) return p.error().Wrap("line " + std::to_string(lineNo));
    out.Patterns.push_back(std::move(*p));
  }
  return out;
}

// `base` is the folder relative to the root, which patterns are matched against; `shown` only
// builds the path for error texts. No value means there is no list, unlike an empty list from a
// file without patterns. `dirFd` stays open for the caller.
base::Result<std::optional<List>> ReadListAt(int dirFd, const std::string& base, const std::string& shown) {
  std::string path = shown == "/" ? std::string("/") + kFileName : shown + "/" + kFileName;
  // O_NONBLOCK keeps the open from hanging on a FIFO of this name, which the check for a regular
  // file then passes over.
  int fd = ::openat(dirFd, kFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Saved at once, since a later call may overwrite errno.
    int err = errno;
    // Absent, or a symbolic link, which is never followed: no patterns here.
    if (err == ENOENT || err == ELOOP) return std::optional<List>();
    return base::ErrnoError("open " + path, err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::optional<List>();
  }
  base::Result<std::string> content = base::ReadAll(fd, path);
  ::close(fd);
  if (!content) return content.error();
  base::Result<List> l = ParseList(*content, base);
  if (!l) return l.error().Wrap(path);
  return std::optional<List>(std::move(*l));
}

base::Result<void> TreeFilter::Begin(int rootFd, const std::string& rootPath) {
  root_ = rootPath;
  TRY_ASSIGN(std::optional<List> l, ReadListAt(rootFd, "", rootPath));
  if (l) m_.NoteFile();
  // A list is pushed even when the root has no file, to match the one entry put into folders_
  // below.
  m_.Push(l ? std::move(*l) : List{});
  folders_.assign(1, "");
  return base::Ok();
}

TreeFilter::Verdict TreeFilter::Judge(std::string_view rel, std::string_view name, bool isDir, int dirFd) {
  // Leave the lists of folders the walk has finished with.
  size_t slash = rel.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  // After "a/b", judging "c" finds the parent "" and drops both "a/b" and "a". The root's entry
  // always stays.
  while (folders_.size() > 1 && folders_.back() != parent) {
    folders_.pop_back();
    m_.Pop();
  }
  // Comes before the patterns, so none of them can decide about the list file. A folder of that
  // name is treated like any other.
  if (!isDir && name == kFileName) return Verdict::OwnFile;
  const List* from = nullptr;
  if (const Pattern* p = m_.Decider(rel, isDir, &from); p && !p->Negated) {
    // Named only for the files that are left out, which are few next to those kept.
    if (!isDir) by_ = m_.SourceOf(*p, *from);
    // Nothing is pushed for an excluded folder, so the walk must not go into it: its contents
    // would be judged by the outer lists alone.
    return Verdict::Exclude;
  }
  if (!isDir) return Verdict::Keep;

  std::string folder(rel);
  std::string shown = root_ == "/" ? "/" + folder : root_ + "/" + folder;
  // `name` is looked up in `dirFd`, which must therefore be the folder that holds the entry. The
  // copy supplies the ending zero byte that a string_view does not promise.
  int fd = ::openat(dirFd, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  std::optional<List> l;
  if (fd >= 0) {
    base::Result<std::optional<List>> read = ReadListAt(fd, folder, shown);
    ::close(fd);
    if (!read) {
      // Only the first failure is kept. The folder is left out, since its patterns are unknown.
      if (!failure_) failure_ = read.error();
      return Verdict::Exclude;
    }
    l = std::move(*read);
  }
  // A folder that cannot be opened here is left for the walk to report when it tries.
  if (l) m_.NoteFile();
  // Pushed even without patterns, so that each pop in the loop above removes one entry from both
  // stacks. `folder` is copied here and moved away on the next line, so the order matters.
  m_.Push(l ? std::move(*l) : List{folder, {}});
  folders_.push_back(std::move(folder));
  return Verdict::Keep;
}

void Matcher::Push(List l) { dirs_.push_back(std::move(l)); }

void Matcher::Pop() {
  if (!dirs_.empty()) dirs_.pop_back();
}

bool Matcher::Excluded(std::string_view rel, bool isDir) const {
  const List* from = nullptr;
  const Pattern* p = Decider(rel, isDir, &from);
  return p != nullptr && !p->Negated;
}

// Asks top_ first, then the folder lists from the innermost outwards, and stops at the first list
// with a match. So "!keep.log" in "a" beats "*.log" in the root for "a/keep.log". `from` is set
// only when a pattern is returned; use both pointers before the next Push or Pop.
const Pattern* Matcher::Decider(std::string_view rel, bool isDir, const List** from) const {
  size_t slash = rel.rfind('/');
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (const Pattern* p = lastMatch(top_, rel, name, isDir)) {
    *from = &top_;
    return p;
  }
  for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
    if (const Pattern* p = lastMatch(*it, rel, name, isDir)) {
      *from = &*it;
      return p;
    }
  }
  return nullptr;
}

std::string Matcher::SourceOf(const Pattern& p, const List& from) const {
  // Compares addresses, so `from` must be the list that Decider pointed to, not a copy of it.
  if (&from == &top_) {
    if (!p.Source.empty()) return p.Source;
    // An --include is held as "!PATTERN".
    return p.Negated ? "--include " + p.Text.substr(1) : "--exclude " + p.Text;
  }
  return from.Base.empty() ? std::string(kFileName) : from.Base + "/" + kFileName;
}

}  // namespace ignore
