/*
 * Turns file names and slash-separated paths into names built only from ASCII letters, digits, "-"
 * and "_", with one dot before the extension. A name is first tested against the rules, and only a
 * name that fails is rewritten, so valid input comes back unchanged. The path repair cuts off the
 * last segment as a file name, repairs the folders before it one by one and joins the results. The
 * test and the rewrite share one character walk, so they agree on what is unsupported.
 */
#include "sanitize/sanitize.h"

#include <vector>

#include "base/strings.h"

namespace sanitize {

namespace {

bool isAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isSegmentTail(char c) { return isAlnum(c) || c == '-' || c == '_'; }

// The byte length of the UTF-8 character at s[i]. A byte that does not start a valid
// sequence (stray continuation, overlong form, surrogate, beyond U+10FFFF, cut short)
// counts as a character of its own, so it is judged - and replaced - like any other
// unsupported character.
size_t charLen(std::string_view s, size_t i) {
  char32_t r;
  size_t n = base::DecodeRune(s, i, &r);
  // At least 1, or the loop in forEachChar would never advance.
  return n == 0 ? 1 : n;
}

// Calls fn(isTail, byteOffset, byteLength) for each character of s. Only single-byte
// characters can belong to a class: the classes are ASCII.
template <class Fn>
void forEachChar(std::string_view s, Fn fn) {
  // The walk ends early as soon as fn returns false.
  for (size_t i = 0; i < s.size();) {
    size_t n = charLen(s, i);
    bool tail = n == 1 && isSegmentTail(s[i]);
    if (!fn(tail, i, n)) return;
    i += n;
  }
}

}  // namespace

bool hasUnsupported(std::string_view s) {
  bool found = false;
  forEachChar(s, [&](bool tail, size_t, size_t) {
    if (!tail) found = true;
    return !found;
  });
  return found;
}

// Stricter at the front than at the end: "a-" passes, "-a" does not.
bool ValidSegment(std::string_view name) {
  if (name.empty() || !isAlnum(name.front())) return false;
  return !hasUnsupported(name);
}

// The parts are views into `name`, which must outlive them. ".gz" gives an empty stem with hasDot
// true.
ExtSplit splitExt(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {name, {}, false};
  return {name.substr(0, dot), name.substr(dot + 1), true};
}

// An earlier dot stays in the stem, where ValidSegment refuses it; that is what limits a name to
// one dot.
bool ValidFileName(std::string_view name) {
  ExtSplit parts = splitExt(name);
  return parts.hasDot && ValidSegment(parts.stem) && ValidSegment(parts.ext);
}

// "my  file(1)" becomes "my-file-1-", then "my-file-1" once trimmed. A "-" already in the input is
// copied and ends the run, so "a - b" gives "a---b". Different inputs can give the same result.
SegmentRepair repairSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  bool inRun = false;
  forEachChar(segment, [&](bool tail, size_t i, size_t) {
    if (tail) {
      out += segment[i];
      inRun = false;
    } else if (!inRun) {
      out += '-';
      inRun = true;
    }
    return true;
  });
  size_t begin = out.find_first_not_of("-_");
  if (begin == std::string::npos) return {"", false};
  size_t end = out.find_last_not_of("-_");
  return {out.substr(begin, end - begin + 1), true};
}

std::string describeFileName(std::string_view stem, std::string_view ext) {
  std::vector<std::string> reasons;
  if (stem.find('.') != std::string_view::npos) reasons.emplace_back("more than one dot");
  if (!stem.empty() && !isAlnum(stem.front())) reasons.emplace_back("does not start with a letter or digit");
  if (hasUnsupported(stem) || hasUnsupported(ext)) reasons.emplace_back("unsupported characters");
  // Reached for a name such as "a.-gz": the extension starts wrongly but holds only supported
  // characters.
  if (reasons.empty()) return "not accepted by kelvane";
  std::string out;
  for (size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) out += ", ";
    out += reasons[i];
  }
  return out;
}

FileNameResult FileName(std::string_view name) {
  std::string input(name);
  if (ValidFileName(name)) return {input, Verdict::Unchanged, ""};
  // Both parts are repaired even when one alone is at fault. "a.b.gz" splits into "a.b" and "gz"
  // and becomes "a-b.gz".
  ExtSplit parts = splitExt(name);
  if (!parts.hasDot) return {input, Verdict::Unrepairable, "no file extension (kelvane requires name.ext)"};
  SegmentRepair stem = repairSegment(parts.stem);
  if (!stem.ok) return {input, Verdict::Unrepairable, "name has no alphanumeric characters to keep"};
  SegmentRepair ext = repairSegment(parts.ext);
  if (!ext.ok) return {input, Verdict::Unrepairable, "extension has no alphanumeric characters to keep"};
  std::string repaired = stem.segment + "." + ext.segment;
  if (repaired == input) return {input, Verdict::Unchanged, ""};
  return {repaired, Verdict::Repaired, describeFileName(parts.stem, parts.ext)};
}

// "/my docs//a b.gz" becomes "my-docs/a-b.gz", with one note each for the folder, the empty
// segment and the file name.
AliasResult Alias(std::string_view path) {
  AliasResult res{std::string(path), std::string(path), Verdict::Unchanged, ""};
  // Alias still holds the input here, as it is replaced only after the last possible failure;
  // notes gathered so far are dropped.
  auto fail = [&](std::string note) {
    res.Verdict = Verdict::Unrepairable;
    res.Note = std::move(note);
    return res;
  };

  std::string_view rest = path;
  // Removed before the split, so that a leading slash is not noted as an empty segment.
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::vector<std::string> segments = base::Split(rest, '/');
  std::string fileName = segments.back();
  segments.pop_back();

  std::vector<std::string> kept, notes;
  for (const std::string& seg : segments) {
    // Unlike ".", it cannot be dropped without changing which folder the path names.
    if (seg == "..") return fail("path contains a '..' segment");
    if (seg.empty()) {
      notes.emplace_back("removed an empty path segment");
    } else if (seg == ".") {
      notes.emplace_back("removed a '.' path segment");
    } else if (ValidSegment(seg)) {
      kept.push_back(seg);
    } else {
      SegmentRepair fixed = repairSegment(seg);
      if (!fixed.ok) return fail("folder " + base::Quote(seg) + " has no alphanumeric characters to keep");
      notes.push_back("folder " + base::Quote(seg) + " -> " + base::Quote(fixed.segment));
      kept.push_back(fixed.segment);
    }
  }

  FileNameResult file = FileName(fileName);
  if (file.verdict == Verdict::Unrepairable) return fail(file.reason);
  // The reason is empty when the file name was already valid.
  if (!file.reason.empty()) notes.push_back(file.reason);
  kept.push_back(file.name);

  std::string joined;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined += '/';
    joined += kept[i];
  }
  if (joined == rest && notes.empty()) return res;
  res.Alias = joined;
  res.Verdict = Verdict::Repaired;
  for (size_t i = 0; i < notes.size(); ++i) {
    if (i > 0) res.Note += "; ";
    res.Note += notes[i];
  }
  return res;
}

}  // namespace sanitize
