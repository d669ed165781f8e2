#pragma once
// Which files and folders a sync leaves out: gitignore-style patterns from the command line
// and from ignore files in the synced tree.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ignore {

/// The name of the file of patterns that any folder of the synced tree may hold. It applies
/// to that folder and everything below it, and is itself never uploaded.
inline constexpr const char* kFileName = ".kelvaneignore";

/// One pattern line, as the gitignore rules read it.
struct Pattern {
  std::string Text;       ///< the pattern as written (trailing blanks trimmed)
  std::string Glob;       ///< what is matched: no "!", no leading or trailing "/"
  bool Negated = false;   ///< "!": a match re-includes
  bool DirOnly = false;   ///< trailing "/": matches folders only
  bool Anchored = false;  ///< a "/" at the start or in the middle: matched against the path below
                          ///< the pattern's folder, not against the name alone
  std::string Source;     ///< where a command-line pattern was given ("--exclude *.gz"), for reports
};

/// Parses one pattern. Fails with "invalid pattern %q: %s" for a "[" without its "]", an
/// unknown "[:class:]" or a trailing lone backslash.
base::Result<Pattern> ParsePattern(std::string_view text);

/// The patterns of one source, in order, and the folder they apply to.
struct List {
  std::string Base;  ///< the folder's path relative to the root, "" for the root itself
  std::vector<Pattern> Patterns;
};

/// Parses the content of an ignore file: one pattern a line ("\n" or "\r\n"), blank lines
/// and lines starting with "#" skipped, trailing blanks dropped unless escaped with "\",
/// a leading byte-order mark ignored. Fails on the first invalid pattern.
base::Result<List> ParseList(std::string_view text, std::string base);

/// Reads kFileName in the open folder `dirFd`, whose path relative to the root is `base`;
/// `shown` names the folder in errors. Nothing when there is no such regular file (a
/// symbolic link is not followed); an error when it exists but cannot be read or parsed.
base::Result<std::optional<List>> ReadListAt(int dirFd, const std::string& base, const std::string& shown);

/// Decides for one path at a time during a walk. The walker pushes the list of each folder
/// it enters (an empty one when the folder has no ignore file) and pops it when it leaves;
/// the command-line list outranks them all. A later pattern beats an earlier one, a deeper
/// folder's file beats a shallower one's. Whether a folder of the path is excluded is the
/// walker's business: it does not enter one, so nothing below can be re-included.
class Matcher {
 public:
  Matcher() = default;
  explicit Matcher(List commandLine) : top_(std::move(commandLine)) {}

  void Push(List l);
  void Pop();

  /// True when `rel` (relative to the root, "/"-separated) is left out; `isDir` says
  /// whether it is a folder.
  bool Excluded(std::string_view rel, bool isDir) const;
  /// The pattern that decides about `rel`, and in `from` the list that holds it; nullptr
  /// when none matches (the entry is kept).
  const Pattern* Decider(std::string_view rel, bool isDir, const List** from) const;
  /// Names the source of `p`, a pattern of `from`, as a user would find it: the option that
  /// gave it, or the ignore file's path relative to the root.
  std::string SourceOf(const Pattern& p, const List& from) const;

  /// True when any pattern may apply: command-line patterns were given, or some folder
  /// pushed so far had an ignore file (even an empty one).
  bool InForce() const { return !top_.Patterns.empty() || sawFile_; }
  /// Records that an ignore file was found (its list may be empty).
  void NoteFile() { sawFile_ = true; }

 private:
  List top_;
  std::vector<List> dirs_;
  bool sawFile_ = false;
};

/// Applies the patterns to one walk of a tree: the command-line list, and the ignore file of
/// each folder the walk enters, read as it enters. Entries must come depth first, a folder
/// before what is in it.
class TreeFilter {
 public:
  enum class Verdict { Keep, Exclude, OwnFile };

  explicit TreeFilter(List commandLine) : m_(std::move(commandLine)) {}

  /// Reads the ignore file at the top of the tree, open as `rootFd`; `rootPath` names it in
  /// errors. Call once before the first entry.
  base::Result<void> Begin(int rootFd, const std::string& rootPath);

  /// The verdict on one entry: `rel` below the root, its `name`, whether it is a folder, and
  /// the open folder that holds it. An ignore file itself is OwnFile: never sent nor checked.
  /// A folder that is kept has its own ignore file read here; when that fails, the folder is
  /// excluded and Failure() says why.
  Verdict Judge(std::string_view rel, std::string_view name, bool isDir, int dirFd);

  /// What left out the last file judged Exclude: the option or the ignore file that holds
  /// the deciding pattern.
  const std::string& ExcludedBy() const { return by_; }

  /// The first ignore file that could not be read or parsed, if any: the walk must fail.
  const std::optional<base::Error>& Failure() const { return failure_; }
  /// True when any pattern may apply (see Matcher::InForce).
  bool InForce() const { return m_.InForce(); }

 private:
  Matcher m_;
  std::string root_;
  std::vector<std::string> folders_;  // the folders whose lists m_ holds, from the root ("") down
  std::optional<base::Error> failure_;
  std::string by_;
};

/// gitignore's glob match: "*" and "?" never match "/" when `pathname` is set, "**" between
/// slashes matches any number of folders, "[...]" as in the shell with "!" or "^" negating.
/// `glob` must have passed ParsePattern.
bool Wildmatch(std::string_view glob, std::string_view text, bool pathname);

}  // namespace ignore
