/*
 * Turns a command and its flags into plain help text and adds the root's child command that prints
 * it. HelpText puts the description first and appends UsageText, which gets its first line from
 * UseLine and its option columns from FlagSet. Nothing is cached: each call reads the tree as it
 * stands, so children and flags must be registered before the text is asked for. The help
 * command's two handlers look their target up from the root each time they run.
 */
#include <algorithm>
#include <ostream>

#include "base/strings.h"
#include "cli/internal.h"

namespace cli {

namespace {

constexpr size_t kMinNamePadding = 11;
constexpr size_t kMinCommandPathPadding = 11;

// The range from '\t' to '\r' also covers line feed, vertical tab and form feed, so trailing blank
// lines go as well as spaces.
std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.pop_back();
  return s;
}

// Width is counted in bytes. "sync" padded to 11 gains seven spaces; a longer name comes back
// unchanged instead of being cut.
std::string rpad(const std::string& s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// Names line up in one column: as wide as the longest name of any subcommand (hidden
// ones included), but never narrower than the minimum.
size_t namePadding(Command& parent) {
  size_t longest = 0;
  for (auto& child : parent.impl().children) longest = std::max(longest, child->Name().size());
  return std::max(kMinNamePadding, longest);
}

size_t commandPathPadding(Command& parent) {
  size_t longest = 0;
  for (auto& child : parent.impl().children) longest = std::max(longest, child->CommandPath().size());
  return std::max(kMinCommandPathPadding, longest);
}

// A command that only explains something: it runs nothing and has nothing below it
// but more of the same.
bool isHelpTopic(Command& c) {
  // The recursion below makes one runnable or hidden descendant, at any depth, enough to
  // disqualify the whole branch. A leaf that runs nothing and is not hidden qualifies.
  if (Runnable(c) || c.hidden) return false;
  for (auto& child : c.impl().children) {
    if (!isHelpTopic(*child)) return false;
  }
  return true;
}

}  // namespace

std::string UseLine(Command& c) {
  std::string line = c.Parent() != nullptr ? c.Parent()->CommandPath() + " " + c.Use() : c.Use();
  // FullFlags counts inherited options too, so a command with none of its own can still get the
  // suffix. The search avoids a second "[flags]" when the use text already places it, as in "sync
  // [flags] <directory>".
  if (!c.impl().disableFlagsInUseLine && FullFlags(c).HasVisible() && line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

std::string UsageText(Command& c) {
  std::string out = "Usage:";
  const bool hasSub = HasAvailableSubCommands(c);
  if (Runnable(c)) out += "\n  " + UseLine(c);
  if (hasSub) out += "\n  " + c.CommandPath() + " [command]";
  if (!c.impl().aliases.empty()) {
    out += "\n\nAliases:\n  " + c.Name();
    for (const auto& a : c.impl().aliases) out += ", " + a;
  }
  if (hasSub) {
    out += "\n\nAvailable Commands:";
    size_t pad = namePadding(c);
    for (Command* child : SortedChildren(c)) {
      // The name test keeps "help" listed whatever IsAvailable says about it.
      if (IsAvailable(*child) || child->Name() == "help") out += "\n  " + rpad(child->Name(), pad) + " " + child->impl().shortText;
    }
  }
  FlagSet local = LocalFlags(c);
  // FlagUsages ends every line with a line end. Trimming the last one lets the next section's
  // "\n\n" give exactly one blank line.
  if (local.HasVisible()) out += "\n\nFlags:\n" + trimRight(local.FlagUsages());
  FlagSet inherited = InheritedFlags(c);
  if (inherited.HasVisible()) out += "\n\nGlobal Flags:\n" + trimRight(inherited.FlagUsages());
  // Topics are collected first so that the heading appears only when there is at least one.
  std::vector<Command*> topics;
  for (Command* child : SortedChildren(c)) {
    if (isHelpTopic(*child)) topics.push_back(child);
  }
  if (!topics.empty()) {
    out += "\n\nAdditional help topics:";
    size_t pad = commandPathPadding(c);
    for (Command* t : topics) out += "\n  " + rpad(t->CommandPath(), pad) + " " + t->impl().shortText;
  }
  if (hasSub) out += "\n\nUse \"" + c.CommandPath() + " [command] --help\" for more information about a command.";
  // Sections open with their own line breaks and none closes with one, so the final line end is
  // added once, here.
  return out + "\n";
}

std::string HelpText(Command& c) {
  std::string out;
  const std::string& text = c.impl().longText.empty() ? c.impl().shortText : c.impl().longText;
  if (!text.empty()) out += trimRight(text) + "\n\n";
  // A command that neither runs nor has children prints its description alone, without a usage
  // block.
  if (Runnable(c) || !c.impl().children.empty()) out += UsageText(c);
  return out;
}

namespace {

// Back quotes have no escapes, so control characters other than tab, a back quote, DEL or a byte
// order mark rule them out. So does any text whose quoted form contains "\x".
bool canBackquote(std::string_view s) {
  for (unsigned char ch : s) {
    if ((ch < ' ' && ch != '\t') || ch == '`' || ch == 0x7f) return false;
  }
  return s.find("\xef\xbb\xbf") == std::string_view::npos && base::Quote(s).find("\\x") == std::string::npos;
}

// ["`a`" "`b`"]: how the help command names topics it does not know.
std::string topicList(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += " ";
    out += canBackquote(args[i]) ? "`" + args[i] + "`" : base::Quote(args[i]);
  }
  return out + "]";
}

}  // namespace

void AddHelpCommand(Command& root) {
  if (root.impl().children.empty()) return;
  // The check goes by the isHelpCommand mark, not by name, so a second call adds nothing.
  for (auto& child : root.impl().children) {
    if (child->impl().isHelpCommand) return;
  }
  auto help = std::make_unique<Command>(
      "help [command]", "Help about any command",
      "Help provides help for any command in the application.\nSimply type " + root.Name() +
          " help [path to command] for full details.");
  help->impl().isHelpCommand = true;
  help->args = ArgRule::Any;
  help->impl().completeArgs = [](Command& c, const std::vector<std::string>& args, const std::string& toComplete,
                                 int* directive) {
    std::vector<std::string> comps;
    *directive = kCompNoFileComp;
    // The directive is set before this lookup, so a path that cannot be located also offers no
    // file names.
    auto loc = Locate(Root(c), args);
    if (!loc) return comps;
    for (Command* sub : SortedChildren(*loc->cmd)) {
      if ((IsAvailable(*sub) || sub->impl().isHelpCommand) && base::HasPrefix(sub->Name(), toComplete)) {
        comps.push_back(sub->Name() + "\t" + sub->impl().shortText);
      }
    }
    return comps;
  };
  help->run = [](Command& c, const std::vector<std::string>& args) -> base::Result<void> {
    auto loc = Locate(Root(c), args);
    if (!loc) {
      // An unknown topic is reported on the error stream with the root's usage, yet the handler
      // still returns success.
      c.Err() << "Unknown help topic " << topicList(args) << "\n" << UsageText(Root(c));
      return base::Ok();
    }
    c.Out() << HelpText(*loc->cmd);
    return base::Ok();
  };
  root.AddCommand(std::move(help));
}

}  // namespace cli
