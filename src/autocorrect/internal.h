#pragma once
// Operations of the rename engine shared by its own files and its tests.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "autocorrect/autocorrect.h"
#include "base/error.h"
#include "ignore/ignore.h"

namespace autocorrect {

/// Every folder below root (root excluded), relative: deepest first, then greater first.
/// What `patterns` (and the tree's ignore files) exclude is left out, and not entered.
base::Result<std::vector<std::string>> collectDirs(const std::string& root, const ignore::List& patterns = {});

/// Every regular file below root, relative, ascending byte order. Links are not followed.
base::Result<std::vector<std::string>> collectFiles(const std::string& root, const ignore::List& patterns = {});

/// The repaired folder name, or nullopt when nothing usable is left.
std::optional<std::string> repairBase(const std::string& name);

/// "name-suffix.ext" ("name-suffix" without an extension).
std::string withSuffix(const std::string& name, const std::string& suffix);

/// Why a file name whose repair cannot be made to fit in 255 bytes is left alone.
inline constexpr const char* kTooLongReason = "name too long to repair within 255 bytes";

/// withSuffix, the part before the extension cut (at a character boundary) so that the
/// name fits in 255 bytes with room for a counter; nullopt when the extension leaves no room.
std::optional<std::string> fittedWithSuffix(const std::string& name, const std::string& suffix);

/// The questions of one interactive run: who answers them, and whether "all" was answered
/// (then the rest of the run applies without asking).
struct Dialogue {
  Prompter* prompter = nullptr;
  bool renameAll = false;
};

/// Decides on one proposal by mode (and the dialogue) and applies it: records it in `report`.
/// With `planOnly`, a proposal is decided as in mode "auto" and recorded in report.Renamed
/// without renaming anything; free names then take the renames already recorded into account.
base::Result<void> decideAndApply(const std::string& root, const std::string& rel, const std::string& proposed,
                                  bool isDir, const std::string& reason, Mode mode,
                                  Dialogue& dialogue, Report& report, bool planOnly = false);

/// `rel` if nothing exists there, else the first free "stem-N.ext" for N in 1..9999, the
/// stem cut at a character boundary where the name would pass 255 bytes. With
/// `planned`, the tree is judged as it would be after those renames (see MapPath).
base::Result<std::string> uniqueTarget(const std::string& root, const std::string& rel,
                                       const std::vector<Rename>* planned = nullptr);

/// Where the entry now at `rel` was before the renames of `renames` (MapPath undone).
std::string UnmapPath(const std::vector<Rename>& renames, std::string rel);

}  // namespace autocorrect
