/*
 * Parses command-line words into options bound to the caller's variables and lays out their help
 * text. Parse walks the words, keeps positional ones and hands the others to parseLong or
 * parseShort, which find the option, settle its value and pass it through setFlag to Flag::set.
 * That converts the text by the option's kind, stores it through the target pointer and marks the
 * option changed. A set holds only pointers, so sets that contain the same option share its value
 * and its mark.
 */
#include "cli/flags.h"

#include <algorithm>
#include <limits>

#include "base/redact.h"
#include "base/strings.h"

namespace cli {

namespace {

base::Error numError(const char* fn, std::string_view num, const char* what) {
  return base::Error(std::string("strconv.") + fn + ": parsing " + base::Quote(num) + ": " + what);
}

// Sets the one bit in which upper and lower case ASCII letters differ. Other characters may change
// into something else, so the result is only good for comparing with letters.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only stand between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  // The kind of the last character seen: '^' at the start, '0' for a digit or base prefix, '_' for
  // an underscore, '!' for anything else. So "1_000" and "0x_1f" pass, while "_1", "1__0" and "1_"
  // fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class UintStatus { Ok, Syntax, Range };

// The unsigned part of ParseInt with base 0 and 64 bits.
UintStatus parseUint(std::string_view s, uint64_t* out) {
  if (s.empty()) return UintStatus::Syntax;
  const std::string_view s0 = s;
  unsigned base = 10;
  // A prefix counts only when something follows it: "0x" alone is read as octal and fails on the
  // x. A plain leading zero also means octal, so "010" is 8, and "0" leaves no digits and yields
  // 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  const uint64_t maxVal = std::numeric_limits<uint64_t>::max();
  // The smallest value whose product with the base no longer fits. For base 10 it is
  // 1844674407370955162, since ten times that exceeds 18446744073709551615.
  const uint64_t cutoff = maxVal / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return UintStatus::Syntax;
    }
    // Letters up to z were given digit values above, so this one test rejects whatever the base
    // does not have, such as 8 in octal or g in hexadecimal.
    if (d >= base) return UintStatus::Syntax;
    if (n >= cutoff) {
      *out = maxVal;
      return UintStatus::Range;
    }
    n *= base;
    uint64_t n1 = n + d;
    // The product fits but adding the digit may still wrap: 18446744073709551610 plus 6 becomes 0,
    // which is less than before.
    if (n1 < n) {
      *out = maxVal;
      return UintStatus::Range;
    }
    n = n1;
  }
  // Checked against the text with its prefix, because an underscore right after "0x" is allowed
  // but one at the very start is not.
  if (underscores && !underscoreOK(s0)) return UintStatus::Syntax;
  *out = n;
  return UintStatus::Ok;
}

// Replaces each "\n" of `s` by a line end and `indent` blanks, so that a multi-line
// help text stays in its column.
std::string indentLines(const std::string& s, size_t indent) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
  return out;
}

// The value name shown after the flag and the help text without its back quotes.
void unquoteUsage(const Flag& f, std::string* name, std::string* usage) {
  *usage = f.usage;
  // The first pair of back quotes names the value: "read `file` first" gives the name "file" and
  // the text "read file first". With no closing quote the text stays unchanged and the name comes
  // from the option's type, or is empty for a boolean.
  size_t i = usage->find('`');
  if (i != std::string::npos) {
    size_t j = usage->find('`', i + 1);
    if (j != std::string::npos) {
      *name = usage->substr(i + 1, j - i - 1);
      *usage = usage->substr(0, i) + *name + usage->substr(j + 1);
      return;
    }
  }
  *name = f.kind == FlagKind::Bool ? "" : f.typeName();
}

// Compares the default's text form, so help can leave out defaults that say nothing.
bool defaultIsZero(const Flag& f) {
  switch (f.kind) {
    case FlagKind::Bool: return f.defValue == "false";
    case FlagKind::Int: return f.defValue == "0";
    case FlagKind::String: return f.defValue.empty();
    case FlagKind::StringArray: return f.defValue == "[]";
  }
  return true;
}

}  // namespace

base::Result<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return numError("ParseInt", s, "invalid syntax");
  const std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  UintStatus st = parseUint(s, &un);
  if (st == UintStatus::Syntax) return numError("ParseInt", s0, "invalid syntax");
  // 2 to the power 63 is one more than the largest positive result but exactly the size of the
  // smallest negative one, hence the two different comparisons below.
  const uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && un >= cutoff) return numError("ParseInt", s0, "value out of range");
  if (neg && un > cutoff) return numError("ParseInt", s0, "value out of range");
  // The smallest value is returned directly, because its magnitude does not fit in int64_t and
  // could not be negated there.
  if (neg) return un == cutoff ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(un);
  return static_cast<int64_t>(un);
}

base::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return numError("ParseBool", s, "invalid syntax");
}

std::string QuoteRune(unsigned char c) {
  std::string out = "'";
  switch (c) {
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    default:
      // Control characters without a short escape are written as two hex digits, so byte 1 becomes
      // '\x01'.
      if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        base::AppendHexByte(out, c);
      } else if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (c < 0xa1 || c == 0xad) {  // C1 controls, no-break space, soft hyphen
        out += "\\u00";
        base::AppendHexByte(out, c);
      } else {  // Latin-1 letters and signs, written as UTF-8
        base::AppendRune(out, c);
      }
  }
  return out + "'";
}

std::string Flag::typeName() const {
  switch (kind) {
    case FlagKind::Bool: return "bool";
    case FlagKind::Int: return "int";
    case FlagKind::String: return "string";
    case FlagKind::StringArray: return "stringArray";
  }
  return "";
}

std::string Flag::displayName() const {
  if (shorthand != 0) return std::string("-") + shorthand + ", --" + name;
  return "--" + name;
}

// The casts depend on kind matching the type that target points to. A value that cannot be
// converted leaves the option unmarked.
base::Result<void> Flag::set(const std::string& value) {
  switch (kind) {
    case FlagKind::Bool: {
      TRY_ASSIGN(*static_cast<bool*>(target), ParseBool(value));
      break;
    }
    case FlagKind::Int: {
      TRY_ASSIGN(*static_cast<int64_t*>(target), ParseInt(value));
      break;
    }
    case FlagKind::String:
      *static_cast<std::string*>(target) = value;
      break;
    case FlagKind::StringArray:
      // Each use adds one value, in the order given.
      static_cast<std::vector<std::string>*>(target)->push_back(value);
      break;
  }
  changed = true;
  return base::Ok();
}

// The first option added under a name wins and later ones are dropped without an error, so the
// order of adding decides which one is in force.
void FlagSet::Add(Flag* f) {
  if (Lookup(f->name) == nullptr) flags_.push_back(f);
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (Flag* f : flags_) {
    if (f->name == name) return f;
  }
  return nullptr;
}

Flag* FlagSet::ShorthandLookup(char c) const {
  // 0 stands for "no shorthand". Without this test, it would match the first option that has none.
  if (c == 0) return nullptr;
  for (Flag* f : flags_) {
    if (f->shorthand == c) return f;
  }
  return nullptr;
}

std::vector<Flag*> FlagSet::Sorted() const {
  std::vector<Flag*> v = flags_;
  std::stable_sort(v.begin(), v.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return v;
}

bool FlagSet::HasVisible() const {
  return std::any_of(flags_.begin(), flags_.end(), [](const Flag* f) { return !f->hidden; });
}

namespace {

// Matches anywhere in the name and in either case, so "API-Token" counts too.
bool namesAToken(std::string_view name) { return base::ToLowerASCII(name).find("token") != std::string::npos; }

// A mistyped "-token=<secret>" must not print the secret back: the value of an argument
// whose name mentions a token is shown masked.
std::string shownArg(std::string_view arg) {
  const size_t eq = arg.find('=');
  if (eq == std::string_view::npos || !namesAToken(arg.substr(0, eq))) return std::string(arg);
  return std::string(arg.substr(0, eq + 1)) + base::MaskToken(arg.substr(eq + 1));
}

base::Result<void> setFlag(Flag& f, const std::string& value) {
  auto r = f.set(value);
  if (!r) {
    const std::string shown = namesAToken(f.name) ? base::MaskToken(value) : value;
    return base::Error(base::Sprintf("invalid argument %s for %s flag: %s", base::Quote(shown).c_str(),
                                     base::Quote(f.displayName()).c_str(), r.error().text().c_str()));
  }
  return base::Ok();
}

}  // namespace

base::Result<void> FlagSet::Parse(const std::vector<std::string>& input) {
  // Positional arguments from an earlier Parse are dropped, but values and changed marks on the
  // options stay. If an error stops the parse midway, the options before it have already been set.
  args_.clear();
  std::vector<std::string> rest(input.rbegin(), input.rend());  // a stack: next argument at the back
  while (!rest.empty()) {
    std::string s = std::move(rest.back());
    rest.pop_back();
    // An empty word and a lone "-" count as positional. Options may follow positional words, so "a
    // -y b" with y a switch leaves a and b.
    if (s.size() < 2 || s[0] != '-') {
      args_.push_back(std::move(s));
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the options
        // The stack is reversed, so it is read from its back to restore the typed order.
        args_.insert(args_.end(), rest.rbegin(), rest.rend());
        break;
      }
      TRY(parseLong(s, rest));
    } else {
      TRY(parseShort(s, rest));
    }
  }
  return base::Ok();
}

base::Result<void> FlagSet::parseLong(const std::string& s, std::vector<std::string>& rest) {
  std::string name = s.substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=') return base::Error("bad flag syntax: " + shownArg(s));
  size_t eq = name.find('=');
  // "--name=" counts as having a value, the empty one, and so does not take the next word.
  bool hasValue = eq != std::string::npos;
  std::string value = hasValue ? name.substr(eq + 1) : "";
  if (hasValue) name.resize(eq);
  Flag* f = Lookup(name);
  if (f == nullptr) return base::Error("unknown flag: --" + name);
  if (!hasValue) {
    // An option with such a default does not look at the next word: "--yes false" leaves "false"
    // as an argument, and only "--yes=false" turns it off.
    if (!f->noOptDefVal().empty()) {
      value = f->noOptDefVal();
    } else if (!rest.empty()) {
      // The next word is taken whatever it looks like, so "--cache --yes" stores "--yes" as the
      // value.
      value = std::move(rest.back());
      rest.pop_back();
    } else {
      return base::Error("flag needs an argument: " + s);
    }
  }
  return setFlag(*f, value);
}

base::Result<void> FlagSet::parseShort(const std::string& s, std::vector<std::string>& rest) {
  std::string shorthands = s.substr(1);
  while (!shorthands.empty()) {
    char c = shorthands[0];
    Flag* f = ShorthandLookup(c);
    if (f == nullptr) {
      return base::Error("unknown shorthand flag: " + QuoteRune(static_cast<unsigned char>(c)) + " in -" +
                         shownArg(shorthands));
    }
    std::string value;
    // What is left of the group after this letter. With y a switch and c taking a value, "-yc5"
    // sets y, goes round again with "c5" and stores 5; branches that use up the rest clear it to
    // end the loop.
    std::string next = shorthands.substr(1);
    if (shorthands.size() > 2 && shorthands[1] == '=') {  // -c=5
      value = shorthands.substr(2);
      next.clear();
    } else if (!f->noOptDefVal().empty()) {  // -y
      value = f->noOptDefVal();
    } else if (shorthands.size() > 1) {  // -c5
      value = shorthands.substr(1);
      next.clear();
    } else if (!rest.empty()) {  // -c 5
      value = std::move(rest.back());
      rest.pop_back();
    } else {
      return base::Error("flag needs an argument: " + QuoteRune(static_cast<unsigned char>(c)) + " in -" +
                         shownArg(shorthands));
    }
    TRY(setFlag(*f, value));
    shorthands = std::move(next);
  }
  return base::Ok();
}

FlagHelp HelpOf(const Flag& f) {
  FlagHelp h;
  h.names = f.shorthand != 0 ? std::string("-") + f.shorthand + ", --" + f.name : "--" + f.name;
  unquoteUsage(f, &h.valueName, &h.text);
  // Only string defaults are quoted; the others are shown in their stored text form.
  if (!defaultIsZero(f)) h.defaultText = f.kind == FlagKind::String ? base::Quote(f.defValue) : f.defValue;
  return h;
}

std::string FlagSet::FlagUsages() const {
  std::vector<std::string> lines;
  size_t maxlen = 0;
  for (const Flag* f : Sorted()) {
    if (f->hidden) continue;
    FlagHelp h = HelpOf(*f);
    // Six blanks are as wide as two blanks plus "-x, ", so long names line up with or without a
    // shorthand.
    std::string line = (f->shorthand != 0 ? "  " : "      ") + h.names;
    // Booleans take "true" when given bare, which is what everyone expects: nothing to show.
    if (!h.valueName.empty()) line += " " + h.valueName;
    // The zero byte marks where the help text begins. Padding has to wait until every line is
    // built and the widest is known.
    line += '\0';
    maxlen = std::max(maxlen, line.size());
    line += h.text;
    if (!h.defaultText.empty()) line += " (default " + h.defaultText + ")";
    lines.push_back(std::move(line));
  }
  std::string out;
  for (const std::string& line : lines) {
    size_t sidx = line.find('\0');
    out += line.substr(0, sidx);
    out += ' ';
    // Together with the two single blanks, this starts each text at column maxlen + 2. If the
    // longest left part has 10 characters, maxlen is 11 with the marker and the text starts at 13,
    // the indent also used for continued lines.
    out.append(maxlen - sidx, ' ');
    out += ' ';
    out += indentLines(line.substr(sidx + 1), maxlen + 2);
    out += '\n';
  }
  return out;
}

}  // namespace cli
