#pragma once
#include <string>
#include <string_view>

namespace sanitize {

/// The outcome of a name repair.
enum class Verdict {
  Unchanged = 0,     ///< the input already obeys the rules
  Repaired = 1,      ///< a new name was produced; the reason says what was wrong
  Unrepairable = 2,  ///< no acceptable name can be derived; the reason says why
};

/// The result of FileName: the new name (the input unless Repaired), the verdict and a reason.
struct FileNameResult {
  std::string name;
  Verdict verdict = Verdict::Unchanged;
  std::string reason;
};

/// The result of Alias.
struct AliasResult {
  std::string Input;                                         ///< the path exactly as passed in
  std::string Alias;                                         ///< the repaired path when Repaired, else Input
  ::sanitize::Verdict Verdict = ::sanitize::Verdict::Unchanged;
  std::string Note;                                          ///< "" / notes joined by "; " / the one reason
};

/// True for a non-empty name that starts with an ASCII letter or digit and continues
/// with letters, digits, "-" and "_" only.
bool ValidSegment(std::string_view name);

/// True for stem.ext with exactly one dot, stem and ext both valid segments.
bool ValidFileName(std::string_view name);

/// Repairs a file name; Unrepairable (input kept) when it has no dot or no usable stem or extension.
FileNameResult FileName(std::string_view name);

/// Repairs a slash-separated relative path whose last segment is a file name.
AliasResult Alias(std::string_view path);

// Module-internal operations, exposed for tests.

/// The result of repairSegment: the repaired segment, and whether anything usable is left.
struct SegmentRepair {
  std::string segment;
  bool ok = false;
};
/// Replaces each run of unsupported characters with "-", then trims "-" and "_" at both ends.
SegmentRepair repairSegment(std::string_view segment);

/// The reason text for a rejected file name, from its stem and extension.
std::string describeFileName(std::string_view stem, std::string_view ext);

/// A name split at its last ".": stem before it, ext after it (dot excluded).
struct ExtSplit {
  std::string_view stem;
  std::string_view ext;
  bool hasDot = false;  ///< false: no "." at all, stem is the whole name
};
ExtSplit splitExt(std::string_view name);

/// True when `s` holds any character other than an ASCII letter, digit, "-" or "_".
bool hasUnsupported(std::string_view s);

}  // namespace sanitize
