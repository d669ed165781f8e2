/*
 * Table-driven tests pin how names and paths are judged and rewritten, from single segments up to
 * whole paths. The path tests rest on the lower levels: folders follow the segment repair rules,
 * and the last part follows the file name rules. Each row is checked on its own and traced by its
 * input, so one failing row does not hide the rest. Reasons and notes are compared as exact text,
 * so rewording a message means editing the tables too.
 */
#include "sanitize/sanitize.h"

#include <gtest/gtest.h>

#include <string>

namespace sanitize {
namespace {

// Turns a verdict into a word, so that a failed comparison prints "Repaired" against "Unchanged"
// instead of bare numbers.
const char* verdictName(Verdict v) {
  switch (v) {
    case Verdict::Unchanged: return "Unchanged";
    case Verdict::Repaired: return "Repaired";
    case Verdict::Unrepairable: return "Unrepairable";
  }
  // Reached only by a value with no case above. A new enumerator needs its own case, since two
  // values that both map to "?" would compare equal.
  return "?";
}

// No input is valid as both kinds: a segment has no dot, while a file name has exactly one, with a
// letter or digit starting each side of it. A trailing "-" or "_" is fine on either side, as in
// "a-.b_".
TEST(ValidityTest, SegmentsAndFileNames) {
  struct Case {
    std::string name;
    bool segment, fileName;
  };
  // Some literals are split, as in "\xff" "b.c", because a hex escape takes every hex digit that
  // follows; unsplit, the "b" would become part of the escape.
  const Case cases[] = {
      {"", false, false},
      {"a", true, false},
      {"7", true, false},
      {"Z", true, false},
      {"-a", false, false},
      {"_a", false, false},
      {"a-", true, false},
      {"a_", true, false},
      {"a--b", true, false},
      {"a_-_b", true, false},
      {"README", true, false},
      {"2024", true, false},
      {"report.pdf", false, true},
      {"a--b.c", false, true},
      {"Photo_01.JPG", false, true},
      {"a-.b_", false, true},
      {"x.tar.gz", false, false},
      {"a..b", false, false},
      {".env", false, false},
      {"notes.", false, false},
      {"file._txt", false, false},
      {"my file.txt", false, false},
      {"a b", false, false},
      {"a\nb", false, false},
      {"a\"b.c", false, false},
      {"a/b.c", false, false},
      {"caf\xc3\xa9", false, false},       // non-ASCII letter
      {"a\xff" "b.c", false, false},       // invalid byte
      {"\xc3\xa9t\xc3\xa9.txt", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidSegment(c.name), c.segment);
    EXPECT_EQ(ValidFileName(c.name), c.fileName);
  }
}

// Each run of unsupported characters turns into one "-", and "-" or "_" at either end is dropped.
// In "2024 (draft)" the run " (" gives one hyphen and the one from ")" falls off the end, leaving
// "2024-draft". In "a - b" the two blanks are separate runs around a real hyphen, hence "a---b".
TEST(RepairSegmentTest, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  const Case cases[] = {
      {"data set", true, "data-set"},
      {"2024 (draft)", true, "2024-draft"},
      {".git", true, "git"},
      {"-ab", true, "ab"},
      {"\xc3\xbc" "ber", true, "ber"},  // über
      {"%%%", false, ""},
      {"...", false, ""},
      {"___", false, ""},
      {"a -b", true, "a--b"},          // input runs of "-" are kept, not collapsed
      {"a--b", true, "a--b"},
      {"a - b", true, "a---b"},
      {"_-a-_", true, "a"},
      {"a\xff\xfe" "b", true, "a-b"},  // invalid bytes form one run like other characters
      {"a\"b'c", true, "a-b-c"},
      {"line\nbreak", true, "line-break"},
      {"caf\xc3\xa9 au lait", true, "caf-au-lait"},
      {"\xe5\x9b\xbe\xe7\x89\x87", false, ""},  // only non-ASCII
      {"\xff", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    SegmentRepair r = repairSegment(c.in);
    EXPECT_EQ(r.ok, c.ok);
    // Compared for failures as well: a failed repair must leave the segment empty, not half
    // repaired.
    EXPECT_EQ(r.segment, c.out);
    // Repaired output has to pass the validator too; failures are left out because the empty
    // string is not a valid segment.
    if (r.ok) {
      EXPECT_TRUE(ValidSegment(r.segment));
    }
  }
}

// A name that is already valid comes back untouched, so "a-.b" keeps its trailing hyphen, while
// "--x--.y" fails at its start and then loses the hyphens on both sides of the stem.
TEST(FileNameTest, Table) {
  struct Case {
    std::string in;
    Verdict verdict;
    std::string name, reason;
  };
  // These three texts also fix the order of the checks: a missing dot first, then the stem, then
  // the extension. "..." has nothing to keep on either side of its last dot, yet reports the stem.
  const std::string noExt = "no file extension (kelvane requires name.ext)";
  const std::string noStem = "name has no alphanumeric characters to keep";
  const std::string noExtChars = "extension has no alphanumeric characters to keep";
  // "x.tar.gz" splits at the last dot into "x.tar" and "gz"; the inner dot is both a second dot
  // and an unsupported character, so two reasons appear. Reasons keep a fixed order: dots, first
  // character, unsupported characters. "file._txt" matches none of them, as the first-character
  // reason looks at the stem alone, and so gets the general text.
  const Case cases[] = {
      {"report.pdf", Verdict::Unchanged, "report.pdf", ""},
      {"a--b.c", Verdict::Unchanged, "a--b.c", ""},
      {"my file.txt", Verdict::Repaired, "my-file.txt", "unsupported characters"},
      {"a - b.c", Verdict::Repaired, "a---b.c", "unsupported characters"},
      {"R\xc3\xa9sum\xc3\xa9 (final).docx", Verdict::Repaired, "R-sum-final.docx", "unsupported characters"},
      {"x.tar.gz", Verdict::Repaired, "x-tar.gz", "more than one dot, unsupported characters"},
      {"_draft.md", Verdict::Repaired, "draft.md", "does not start with a letter or digit"},
      {"--x--.y", Verdict::Repaired, "x.y", "does not start with a letter or digit"},
      {"\xc3\xbc" "ber.txt", Verdict::Repaired, "ber.txt",
       "does not start with a letter or digit, unsupported characters"},
      {"file._txt", Verdict::Repaired, "file.txt", "not accepted by kelvane"},
      {"README", Verdict::Unrepairable, "README", noExt},
      {".bashrc", Verdict::Unrepairable, ".bashrc", noStem},
      {"\xe5\x9b\xbe\xe7\x89\x87.png", Verdict::Unrepairable, "\xe5\x9b\xbe\xe7\x89\x87.png", noStem},
      {"notes.", Verdict::Unrepairable, "notes.", noExtChars},
      // Further awkward inputs.
      {"", Verdict::Unrepairable, "", noExt},
      {"photo 01.JPG", Verdict::Repaired, "photo-01.JPG", "unsupported characters"},
      {".env", Verdict::Unrepairable, ".env", noStem},
      {".env.local", Verdict::Repaired, "env.local",
       "more than one dot, does not start with a letter or digit, unsupported characters"},
      {"a.b.c.d.e", Verdict::Repaired, "a-b-c-d.e", "more than one dot, unsupported characters"},
      {"...", Verdict::Unrepairable, "...", noStem},
      {"%%%.txt", Verdict::Unrepairable, "%%%.txt", noStem},
      {"a.%%%", Verdict::Unrepairable, "a.%%%", noExtChars},
      {"it's \"quoted\".txt", Verdict::Repaired, "it-s-quoted.txt", "unsupported characters"},
      {"two\nlines.txt", Verdict::Repaired, "two-lines.txt", "unsupported characters"},
      {"bad\xff" "byte.txt", Verdict::Repaired, "bad-byte.txt", "unsupported characters"},
      {"\xff" "x.txt", Verdict::Repaired, "x.txt", "does not start with a letter or digit, unsupported characters"},
      {"a.t xt", Verdict::Repaired, "a.t-xt", "unsupported characters"},
      {"a.-txt", Verdict::Repaired, "a.txt", "not accepted by kelvane"},
      {"a-.b", Verdict::Unchanged, "a-.b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    FileNameResult r = FileName(c.in);
    EXPECT_STREQ(verdictName(r.verdict), verdictName(c.verdict));
    // An unrepairable name is returned exactly as it came in, which is why the validity check
    // below skips it.
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.reason, c.reason);
    if (r.verdict != Verdict::Unrepairable) {
      EXPECT_TRUE(ValidFileName(r.name));
    }
  }
}

// Only folders are dropped or rejected for being empty, "." or "..". The last part goes by file
// name rules, so "a/.." fails for lack of a usable stem, and "trailing/" for lack of an extension.
TEST(AliasTest, Table) {
  struct Case {
    std::string in;
    Verdict verdict;
    std::string alias, note;
  };
  // For "docs/./2024//q&a.txt" the "." and the empty part are dropped and "q&a.txt" becomes
  // "q-a.txt", with one note for each change in path order, joined by "; ". A single leading slash
  // draws no note: it stays in an unchanged path and is absent from a repaired one. On failure the
  // alias equals the input and the note holds the failure alone.
  const Case cases[] = {
      {"a/b/c.txt", Verdict::Unchanged, "a/b/c.txt", ""},
      {"/ok/x.txt", Verdict::Unchanged, "/ok/x.txt", ""},
      {"my dir/a.txt", Verdict::Repaired, "my-dir/a.txt", "folder \"my dir\" -> \"my-dir\""},
      {"data set/2024 (draft)/img 1.png", Verdict::Repaired, "data-set/2024-draft/img-1.png",
       "folder \"data set\" -> \"data-set\"; folder \"2024 (draft)\" -> \"2024-draft\"; unsupported characters"},
      {"docs/./2024//q&a.txt", Verdict::Repaired, "docs/2024/q-a.txt",
       "removed a '.' path segment; removed an empty path segment; unsupported characters"},
      {"//a/b.txt", Verdict::Repaired, "a/b.txt", "removed an empty path segment"},
      {"docs/../x.txt", Verdict::Unrepairable, "docs/../x.txt", "path contains a '..' segment"},
      {"ok/%%%/x.txt", Verdict::Unrepairable, "ok/%%%/x.txt", "folder \"%%%\" has no alphanumeric characters to keep"},
      {"a/b/README", Verdict::Unrepairable, "a/b/README", "no file extension (kelvane requires name.ext)"},
      {"trailing/", Verdict::Unrepairable, "trailing/", "no file extension (kelvane requires name.ext)"},
      // Further awkward inputs.
      {"", Verdict::Unrepairable, "", "no file extension (kelvane requires name.ext)"},
      {"x.txt", Verdict::Unchanged, "x.txt", ""},
      {"/x.txt", Verdict::Unchanged, "/x.txt", ""},
      {"a/..", Verdict::Unrepairable, "a/..", "name has no alphanumeric characters to keep"},
      {"../a/b.txt", Verdict::Unrepairable, "../a/b.txt", "path contains a '..' segment"},
      // A failure returns at once, even with notes gathered and later faults.
      {"a b/%%%/c d/README", Verdict::Unrepairable, "a b/%%%/c d/README",
       "folder \"%%%\" has no alphanumeric characters to keep"},
      {"./x.txt", Verdict::Repaired, "x.txt", "removed a '.' path segment"},
      {"/a b/x.txt", Verdict::Repaired, "a-b/x.txt", "folder \"a b\" -> \"a-b\""},
      // %q escapes quotes, control characters and invalid bytes in the notes.
      {"say \"hi\"/x.txt", Verdict::Repaired, "say-hi/x.txt", "folder \"say \\\"hi\\\"\" -> \"say-hi\""},
      {"two\nlines/x.txt", Verdict::Repaired, "two-lines/x.txt", "folder \"two\\nlines\" -> \"two-lines\""},
      {"\xff/x.txt", Verdict::Unrepairable, "\xff/x.txt", "folder \"\\xff\" has no alphanumeric characters to keep"},
      {"caf\xc3\xa9/x.txt", Verdict::Repaired, "caf/x.txt", "folder \"caf\xc3\xa9\" -> \"caf\""},
      {"a/b.c.d", Verdict::Repaired, "a/b-c.d", "more than one dot, unsupported characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    AliasResult r = Alias(c.in);
    // The input is echoed whatever the verdict, so a result can be matched to its source path.
    EXPECT_EQ(r.Input, c.in);
    EXPECT_STREQ(verdictName(r.Verdict), verdictName(c.verdict));
    EXPECT_EQ(r.Alias, c.alias);
    EXPECT_EQ(r.Note, c.note);
  }
}

// Checks the helpers directly, for cases where the tables above show only the combined outcome.
TEST(InternalsTest, SplitExtAndDescribe) {
  ExtSplit s = splitExt("x.tar.gz");
  EXPECT_TRUE(s.hasDot);
  EXPECT_EQ(s.stem, "x.tar");
  EXPECT_EQ(s.ext, "gz");
  // Without a dot the whole name is the stem. The extension is empty here and for "." alike, so
  // hasDot is what tells a missing extension from an empty one.
  s = splitExt("README");
  EXPECT_FALSE(s.hasDot);
  EXPECT_EQ(s.stem, "README");
  EXPECT_EQ(s.ext, "");
  s = splitExt(".");
  EXPECT_TRUE(s.hasDot);
  EXPECT_EQ(s.stem, "");
  EXPECT_EQ(s.ext, "");

  // Works on one part of a name, so a dot counts as unsupported here; that is how a stem such as
  // "x.tar" earns that reason.
  EXPECT_FALSE(hasUnsupported(""));
  EXPECT_FALSE(hasUnsupported("a-_9Z"));
  EXPECT_TRUE(hasUnsupported("a.b"));
  EXPECT_TRUE(hasUnsupported("\xc3\xa9"));
  // An empty stem is not "does not start with a letter or digit".
  EXPECT_EQ(describeFileName("", "txt"), "not accepted by kelvane");
  // "_x" holds only supported characters, and a bad first character is reported for stems only, so
  // the general text remains.
  EXPECT_EQ(describeFileName("a", "_x"), "not accepted by kelvane");
  // The extension is scanned for unsupported characters as well as the stem.
  EXPECT_EQ(describeFileName("a", "t x"), "unsupported characters");
}

}  // namespace
}  // namespace sanitize
