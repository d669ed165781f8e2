#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cli {

enum class FlagKind { Bool, String, Int, StringArray };

/// One option bound to a variable owned by whoever registered it.
struct Flag {
  std::string name;
  char shorthand = 0;  // 0: none
  std::string usage;
  FlagKind kind = FlagKind::String;
  void* target = nullptr;  // bool*, std::string*, int64_t* or std::vector<std::string>*
  std::string defValue;    // the value at registration time, as text
  bool changed = false;
  bool hidden = false;
  std::vector<std::string> values;  // the values completion offers ("value" or "value\tdescription")

  /// The value a flag takes when given without one ("true" for booleans, else empty).
  std::string noOptDefVal() const { return kind == FlagKind::Bool ? "true" : ""; }
  /// "bool", "string", "int" or "stringArray": the type name shown in help.
  std::string typeName() const;
  /// Parses and stores `value` (a string array appends it); the error text is the
  /// conversion's own message.
  base::Result<void> set(const std::string& value);
  /// "-c, --concurrency" or "--config": how messages name the flag.
  std::string displayName() const;
};

/// Parses an integer the way the option parser's users expect from Go's
/// strconv.ParseInt(s, 0, 64): sign, 0x/0o/0b/0 prefixes, "_" between digits.
/// Errors read `strconv.ParseInt: parsing "x": invalid syntax` / `value out of range`.
base::Result<int64_t> ParseInt(std::string_view s);
/// Accepts 1 t T TRUE true True 0 f F FALSE false False.
base::Result<bool> ParseBool(std::string_view s);

/// How help shows one option: "-c, --concurrency", the value's name ("int", empty for a
/// boolean), the help text without its back quotes, and the default when it is not the
/// type's zero value ("10", "\"kelvane-cli.cache\"").
struct FlagHelp {
  std::string names;
  std::string valueName;
  std::string text;
  std::string defaultText;
};
FlagHelp HelpOf(const Flag& f);

/// A view over flags owned elsewhere: lookup, parsing and the help columns.
class FlagSet {
 public:
  /// Adds a flag unless one of the same name is already there (the first one wins).
  void Add(Flag* f);
  Flag* Lookup(std::string_view name) const;
  Flag* ShorthandLookup(char c) const;
  const std::vector<Flag*>& All() const { return flags_; }
  /// The flags sorted by name.
  std::vector<Flag*> Sorted() const;
  bool HasVisible() const;

  /// Parses `args`: options anywhere, "--" ends them. Positional arguments are kept in Args().
  base::Result<void> Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return args_; }

  /// The aligned "  -c, --concurrency int   text (default 10)" lines, sorted by name,
  /// each ending in a line end.
  std::string FlagUsages() const;

 private:
  base::Result<void> parseLong(const std::string& s, std::vector<std::string>& rest);
  base::Result<void> parseShort(const std::string& s, std::vector<std::string>& rest);

  std::vector<Flag*> flags_;
  std::vector<std::string> args_;
};

/// Go's %q of a single byte taken as a code point: 'x', '\n', '\x00', '\u00a0'.
std::string QuoteRune(unsigned char c);

}  // namespace cli
