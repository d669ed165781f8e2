#pragma once
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ignore/ignore.h"

namespace autocorrect {

/// What a run does with a name the service rejects: list it, rename it, or ask first.
enum class Mode { Off, Auto, Interactive };

/// One proposed or performed rename; paths are relative to the root, "/"-separated.
struct Rename {
  std::string RelFrom;  ///< the entry's path when it was examined
  std::string RelTo;    ///< the proposed path (Skipped, questions) or the one used (Renamed)
  bool IsDir = false;
  std::string Reason;   ///< why the current name is rejected
  friend bool operator==(const Rename&, const Rename&) = default;
};

/// One name that cannot be repaired.
struct Problem {
  std::string Rel;
  std::string Reason;
  friend bool operator==(const Problem&, const Problem&) = default;
};

/// What one run did: renames in the order done, proposals not applied, names beyond repair.
struct Report {
  std::vector<Rename> Renamed;
  std::vector<Rename> Skipped;
  std::vector<Problem> Unfixable;
};

/// A prompter's decision; quit wins over apply. newName, when set, is a single name (no "/")
/// that replaces the proposal. `all` (with apply): this proposal and every later one of the
/// run are applied without asking.
struct Answer {
  std::string newName;
  bool apply = false;
  bool quit = false;
  bool all = false;
};

/// Asks the user about one proposal (interactive mode).
class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual Answer Ask(const Rename& proposal) = 0;
};

/// Holds the rename dialogue on a text terminal: questions to `out`, answers read line by
/// line from `in` (the same stream for every question, so typed-ahead lines are kept).
/// End of input at the choice line means quit. The answer "a"/"all" is an Answer with `all`.
class TerminalPrompter : public Prompter {
 public:
  TerminalPrompter(std::istream& in, std::ostream& out);
  Answer Ask(const Rename& proposal) override;

 private:
  std::istream& in_;
  std::ostream& out_;
};

/// "autocorrect cancelled by user", returned by Run when the user quits.
const base::Error& ErrCancelled();

/// True when `e` is ErrCancelled itself (a wrapped copy does not count).
bool IsQuit(const base::Error& e);

/// The mode named by an option value: "off", "auto" or "interactive" (trimmed, any case;
/// "" is "off"). Any other value fails with "invalid --autocorrect value %q (want auto or
/// interactive)".
base::Result<Mode> ParseMode(const std::string& raw);

/// 5 lowercase hex digits from 3 bytes of the secure random source; "00000" if it fails.
std::string defaultSuffix();

/// Where the suffix put before the extension of every proposed file name comes from
/// (tests make it deterministic).
using SuffixSource = std::function<std::string()>;

/// The report so far and the error that ended the run; no report when a walk failed.
struct RunOutcome {
  std::optional<Report> report;
  std::optional<base::Error> error;
};

/// Finds the folders and regular files below `root` whose names the service rejects and,
/// by `mode`, lists them (Off), renames them (Auto) or asks `prompter` (Interactive).
/// Links, pipes, sockets and devices are never renamed; the root's own name is never examined.
/// Renames done before an error or a quit stay on disk and are listed in the report.
/// What `patterns` or the tree's ignore files exclude is neither checked nor renamed, and
/// excluded folders are not entered. Each proposed file name takes a suffix from `suffix`.
RunOutcome Run(const std::string& root, Mode mode, Prompter* prompter,
               const ignore::List& patterns = {}, const SuffixSource& suffix = defaultSuffix);

/// What the name check needs from a walk of the tree: the folders and the regular files that
/// the patterns keep and whose names the service rejects (see Rejected), relative to the
/// root, in any order. A walk made anyway, such as a sync's scan, fills it as it goes, so the
/// check needs no walk of its own; names the service accepts are never touched and need not
/// be listed.
struct Findings {
  std::vector<std::string> Dirs;
  std::vector<std::string> Files;
};

/// Leaves out of `found.Dirs` each folder that holds entries but no regular file the patterns
/// keep (`keptFiles`, relative to `root`, at any depth): nothing in it is ever sent, and
/// renaming it would undo the patterns that name it, since the next run would find its
/// content under a name they no longer match. An empty folder stays, to be renamed.
void DropFoldersWithNothingKept(const std::string& root, Findings& found,
                                const std::vector<std::string_view>& keptFiles);

/// True when the service rejects `name` as the name of a folder (`isDir`) or of a file: the
/// entries a Findings must hold.
bool Rejected(std::string_view name, bool isDir);

/// Run on what a walk already found: the same report, renames in the same order, the same
/// questions, as Run on the tree that walk saw with the patterns it honoured.
RunOutcome Run(const std::string& root, Findings found, Mode mode, Prompter* prompter,
               const SuffixSource& suffix = defaultSuffix);

/// Plan on what a walk already found, as Run above is to Run.
RunOutcome Plan(const std::string& root, Findings found, Mode mode, const SuffixSource& suffix = defaultSuffix);

/// What Run would do, without touching the disk: in mode Off the same report as Run; in
/// Auto and Interactive `Renamed` lists the renames that Auto would make, in the order
/// it would make them, each free name chosen as if the renames before it had been made.
/// Nobody is asked.
RunOutcome Plan(const std::string& root, Mode mode, const ignore::List& patterns = {},
                const SuffixSource& suffix = defaultSuffix);

/// Where the entry at `rel` (relative to the root) ends up after the renames of `renames`,
/// made in their order.
std::string MapPath(const std::vector<Rename>& renames, std::string rel);

}  // namespace autocorrect
