/*
 * Adds two subcommands to a command tree: one prints a completion script for a chosen shell, the
 * other is hidden and answers a shell's requests for choices. For a request, the command is
 * located first, then the last word is judged to be an option's value or not, and choices are
 * collected from option values, option names, subcommands or the command's own completer. They are
 * printed one per line, followed by a directive for the shell. The typed options are really parsed
 * on the way, and later steps read the changed marks that this leaves on them.
 */
#include <optional>
#include <memory>
#include <ostream>

#include "base/strings.h"
#include "cli/internal.h"
#include "cli/scripts.h"

namespace cli {

namespace {

// The two names reach the same command. Which one was used decides whether descriptions are
// printed, so a generated script selects the mode by the name it calls.
constexpr const char* kRequestCmd = "__complete";
constexpr const char* kRequestCmdNoDesc = "__completeNoDesc";

// Joins the words with single blanks inside brackets for error texts: "sync" and "-y" give "[sync
// -y]", and an empty list gives "[]".
std::string goList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

// Tests the directive bit by bit, so combined bits are joined with ", " in table order. When no
// listed bit is set, the default name is returned.
std::string directiveString(int d) {
  static const std::pair<int, const char*> names[] = {
      {kCompError, "ShellCompDirectiveError"},           {kCompNoSpace, "ShellCompDirectiveNoSpace"},
      {kCompNoFileComp, "ShellCompDirectiveNoFileComp"}, {kCompFilterFileExt, "ShellCompDirectiveFilterFileExt"},
      {kCompFilterDirs, "ShellCompDirectiveFilterDirs"}, {kCompKeepOrder, "ShellCompDirectiveKeepOrder"}};
  std::string out;
  for (auto& [bit, name] : names) {
    if (d & bit) out += (out.empty() ? "" : ", ") + std::string(name);
  }
  return out.empty() ? "ShellCompDirectiveDefault" : out;
}

// A lone "-" and a bare "--" are not options here: the first is too short, and the second fails
// both tests because its second character is a dash.
bool isFlagArg(const std::string& a) {
  return (a.size() >= 3 && a[0] == '-' && a[1] == '-') || (a.size() >= 2 && a[0] == '-' && a[1] != '-');
}

// A one-letter name is looked up only as a shorthand, a longer one only as a long name. The
// pointer stays usable after the local set is gone, since the set holds pointers to the options,
// not copies.
Flag* findFlag(Command& c, const std::string& name) {
  FlagSet fs = FullFlags(c);
  if (name.size() == 1) return fs.ShorthandLookup(name[0]);
  return fs.Lookup(name);
}

// Which option of a group of short ones ("-yd", "-dx", "-c5") still waits for its value
// in the next word: the last one, when it takes a value and nothing follows it in the
// group. None when a value is attached ("-dx" is -d with "x"). An unknown letter is
// answered as it is, for the caller to report.
std::optional<char> awaitedShorthand(const FlagSet& fs, const std::string& group) {
  for (size_t k = 1; k < group.size(); ++k) {
    const Flag* f = fs.ShorthandLookup(group[k]);
    const bool last = k + 1 == group.size();
    if (f == nullptr) return group[k];
    // A non-empty noOptDefVal marks an option that may stand without a value, so the walk passes
    // over it. In "-yd" with y such a switch, y is skipped and d, being last, is returned.
    if (!f->noOptDefVal().empty()) {
      if (last) return group[k];  // a switch: the caller completes an argument
      continue;
    }
    if (last) return group[k];
    return std::nullopt;
  }
  return std::nullopt;
}

// With all members at their defaults, the word is an argument or an option's name. An unknown
// option is recorded here instead of being reported at once, because the caller must first find
// out whether a "--" has turned it into a plain argument.
struct FlagTarget {
  Flag* flag = nullptr;        // the option whose value is being typed, if any
  bool unknownFlag = false;    // the option before the cursor is not one of the command's
  std::optional<base::Error> error;
};

// Decides whether the word being completed is the value of an option ("--cache=<TAB>"
// or "--cache <TAB>"), adjusting the arguments and the word to complete.
FlagTarget flagBeingCompleted(Command& c, std::vector<std::string>& args, std::string& toComplete) {
  FlagTarget t;
  if (c.impl().disableFlagParsing) return t;
  std::string flagName;
  bool withEqual = false;
  // The changes are made on copies and written back only once the outcome is known. For an unknown
  // option or a switch, the caller keeps its arguments and word as they were.
  std::vector<std::string> trimmed = args;
  std::string word = toComplete;
  if (!word.empty() && word[0] == '-') {
    size_t eq = word.find('=');
    if (eq == std::string::npos) return t;  // completing an option's name
    // For "--cache=ab" the equals sign is at 7, so five characters from position 2 give "cache".
    // For a short group such as "-yc=5" only the letter just before the sign, c, owns the value.
    flagName = base::HasPrefix(word.substr(0, eq), "--") ? word.substr(2, eq - 2) : word.substr(eq - 1, 1);
    word = word.substr(eq + 1);
    withEqual = true;
  }
  // No name came from the word itself, so the previous word may be an option that waits for its
  // value. One that already contains "=" has its value and is passed over.
  if (flagName.empty() && !args.empty()) {
    const std::string& prev = args.back();
    if (isFlagArg(prev) && prev.find('=') == std::string::npos) {
      if (base::HasPrefix(prev, "--")) {
        flagName = prev.substr(2);
      } else if (auto awaited = awaitedShorthand(FullFlags(c), prev)) {
        flagName = std::string(1, *awaited);
      }
      // The waiting option is taken off the list, since parsing it later without its value would
      // fail with "flag needs an argument".
      if (!flagName.empty()) trimmed.pop_back();
    }
  }
  if (flagName.empty()) {
    args = trimmed;
    toComplete = word;
    return t;
  }
  Flag* f = findFlag(c, flagName);
  if (f == nullptr) {
    t.unknownFlag = true;
    t.error = base::Error("Subcommand '" + c.Name() + "' does not support flag '" + flagName + "'");
    return t;
  }
  // The switch stays in the arguments, so the later parse still sees it and marks it changed.
  if (!withEqual && !f->noOptDefVal().empty()) return t;  // a switch takes no value: complete an argument
  args = trimmed;
  toComplete = word;
  t.flag = f;
  return t;
}

// A single "-" is a prefix of both forms, so an option with a shorthand then yields two choices,
// while "--" leaves only the long one. Hidden options yield none.
std::vector<std::string> flagNameCompletions(const Flag& f, const std::string& toComplete) {
  std::vector<std::string> out;
  if (f.hidden) return out;
  std::string longName = "--" + f.name;
  if (base::HasPrefix(longName, toComplete)) out.push_back(longName + "\t" + f.usage);
  if (f.shorthand != 0) {
    std::string shortName = std::string("-") + f.shorthand;
    if (base::HasPrefix(shortName, toComplete)) out.push_back(shortName + "\t" + f.usage);
  }
  return out;
}

struct Completions {
  std::vector<std::string> items;  // "value" or "value\tdescription"
  int directive = kCompDefault;
  std::optional<base::Error> error;
};

Completions complete(Command& request, const std::vector<std::string>& args) {
  Completions res;
  std::string toComplete = args.empty() ? "" : args.back();
  // The last word is left out when locating the command, because it is still being typed and must
  // not be taken for a finished subcommand name. An empty list gives an empty word and no
  // arguments.
  std::vector<std::string> trimmed(args.begin(), args.empty() ? args.end() : args.end() - 1);

  auto loc = Locate(Root(request), trimmed);
  if (!loc) {
    res.error = base::Error("unable to find a command for arguments: " + goList(trimmed));
    return res;
  }
  Command& cmd = *loc->cmd;
  std::vector<std::string> finalArgs = loc->rest;
  FlagTarget target = flagBeingCompleted(cmd, finalArgs, toComplete);

  bool flagCompletion = true;
  if (!cmd.impl().disableFlagParsing) {
    // A "--" already typed ends the options: after it every word is an argument.
    FlagSet probe = FullFlags(cmd);
    std::vector<std::string> withDash = finalArgs;
    // The extra "--" works as a probe. After "-- x" it is itself counted as an argument, giving 2
    // against 1 in the real parse below; after a plain "x" it only ends the options, giving 1
    // against 1. A larger count therefore means that options have already ended.
    withDash.push_back("--");
    (void)probe.Parse(withDash);
    size_t newCount = probe.Args().size();

    FlagSet fs = FullFlags(cmd);
    if (auto r = fs.Parse(finalArgs); !r) {
      res.error = base::Error("Error while parsing flags from args " + goList(finalArgs) + ": " + r.error().text());
      return res;
    }
    if (newCount > fs.Args().size()) flagCompletion = false;
    // An unknown option is forgiven after a "--", where the word before the cursor is only an
    // argument that happens to start with a dash.
    if (target.error && !(target.unknownFlag && !flagCompletion)) {
      res.error = target.error;
      return res;
    }
    const Flag* help = fs.Lookup("help");
    const Flag* version = fs.Lookup("version");
    // Once help or version is asked for, nothing more is offered. The value is tested besides the
    // mark because "--help=false" also sets the mark. The casts rely on both options being
    // booleans.
    if ((help && help->changed && *static_cast<bool*>(help->target)) ||
        (version && version->changed && *static_cast<bool*>(version->target))) {
      res.directive = kCompNoFileComp;
      return res;
    }
    // From here on only positional arguments remain. A command with option parsing disabled skips
    // this block and keeps its words unparsed.
    finalArgs = fs.Args();
  }

  // The prefix is compared with the whole entry, which starts with the value, so a description
  // after the tab does not get in the way. File names are ruled out even when nothing matches.
  if (target.flag != nullptr && flagCompletion && !target.flag->values.empty()) {
    for (const std::string& v : target.flag->values) {
      if (base::HasPrefix(v, toComplete)) res.items.push_back(v);
    }
    res.directive = kCompNoFileComp;
    return res;
  }
  if (target.flag == nullptr && !toComplete.empty() && toComplete[0] == '-' &&
      toComplete.find('=') == std::string::npos && flagCompletion) {
    auto offer = [&](const FlagSet& set) {
      for (const Flag* f : set.Sorted()) {
        // The parse above has marked the options already typed, so these are not offered a second
        // time.
        if (!f->changed) {
          for (auto& c : flagNameCompletions(*f, toComplete)) res.items.push_back(c);
        }
      }
    };
    offer(InheritedFlags(cmd));
    offer(LocalFlags(cmd));
    res.directive = kCompNoFileComp;
    if (res.items.size() == 1 && base::HasSuffix(res.items[0], "=")) res.directive = kCompNoSpace;
    // A command that parses its own options goes on to its completer, which may add choices for
    // words starting with a dash.
    if (!cmd.impl().disableFlagParsing) return res;
  } else {
    res.directive = kCompDefault;
    if (target.flag == nullptr) {
      bool localFlagGiven = false;
      for (auto& f : cmd.impl().local) localFlagGiven = localFlagGiven || f->changed;
      // Subcommands are offered only while no positional argument and no option of this very
      // command has been given. An inherited option does not prevent it.
      if (finalArgs.empty() && !localFlagGiven) {
        for (Command* sub : SortedChildren(cmd)) {
          if (IsAvailable(*sub) || sub->impl().isHelpCommand) {
            if (base::HasPrefix(sub->Name(), toComplete)) res.items.push_back(sub->Name() + "\t" + sub->impl().shortText);
            // Set for every subcommand that could be offered, matching or not, so that a mistyped
            // name does not make the shell fall back to file names.
            res.directive = kCompNoFileComp;
          }
        }
      }
    }
  }
  // Option values have no completer of their own: the shell offers file names.
  if ((target.flag == nullptr || !flagCompletion) && cmd.impl().completeArgs) {
    // The completer's directive replaces the one chosen above, while its choices are added to
    // those already found. A completer that leaves the directive alone gets the default.
    int directive = kCompDefault;
    auto more = cmd.impl().completeArgs(cmd, finalArgs, toComplete, &directive);
    res.items.insert(res.items.end(), more.begin(), more.end());
    res.directive = directive;
  }
  return res;
}

// For commands that take no arguments: the empty list alone would let the shell offer file names,
// so the directive has to forbid it.
std::vector<std::string> noFileCompletions(Command&, const std::vector<std::string>&, const std::string&,
                                           int* directive) {
  *directive = kCompNoFileComp;
  return {};
}

void addRequestCommand(Command& root) {
  auto req = std::make_unique<Command>(
      std::string(kRequestCmd) + " [command-line]", "Request shell completion choices for the specified command-line",
      std::string(kRequestCmd) +
          " is a special command that is used by the shell completion logic\n"
          "to request completion choices for the specified command-line.");
  req->impl().aliases = {kRequestCmdNoDesc};
  req->hidden = true;
  // The arguments are another command's line, options included. Parsed here, a word such as
  // "--cache" would be rejected as unknown to this command instead of reaching complete.
  req->impl().disableFlagParsing = true;
  req->impl().disableFlagsInUseLine = true;
  req->args = ArgRule::AtLeastOne;
  req->run = [](Command& c, const std::vector<std::string>& args) -> base::Result<void> {
    Completions res = complete(c, args);
    // A failed request still prints its directive line and ends with success. The message goes to
    // the error stream, so it cannot be mixed up with the choices.
    if (res.error) c.Err() << "[Debug] [Error] " << res.error->text() << "\n";
    const bool noDesc = c.impl().calledAs == kRequestCmdNoDesc;
    std::ostream& out = c.Out();
    for (std::string item : res.items) {
      // Without a tab, find returns npos and substr keeps the whole item.
      if (noDesc) item = item.substr(0, item.find('\t'));
      // One line per choice, or the scripts would read the rest as further choices.
      item = item.substr(0, item.find('\n'));
      out << base::TrimSpace(item) << "\n";
    }
    // The leading colon sets the directive apart from the choices, and it comes last.
    out << ":" << res.directive << "\n";
    out.flush();
    c.Err() << "Completion ended with directive: " << directiveString(res.directive) << "\n";
    return base::Ok();
  };
  root.AddCommand(std::move(req));
}

// One row per supported shell. Both functions take the program name, so the texts and scripts
// follow the root's name; script also takes the name of the request command to call.
struct Shell {
  const char* name;
  const char* shortText;
  std::string (*longText)(const std::string& prog);
  std::string (*script)(const std::string& name, const std::string& requestCmd);
};

std::string bashLong(const std::string& p) {
  return "Generate the autocompletion script for the bash shell.\n\n"
         "This script depends on the 'bash-completion' package.\n"
         "If it is not installed already, you can install it via your OS's package manager.\n\n"
         "To load completions in your current shell session:\n\n"
         "\tsource <(" + p + " completion bash)\n\n"
         "To load completions for every new session, execute once:\n\n"
         "#### Linux:\n\n"
         "\t" + p + " completion bash > /etc/bash_completion.d/" + p + "\n\n"
         "#### macOS:\n\n"
         "\t" + p + " completion bash > $(brew --prefix)/etc/bash_completion.d/" + p + "\n\n"
         "You will need to start a new shell for this setting to take effect.\n";
}

// The target file name starts with an underscore because compinit picks up only files named that
// way from the directories in fpath.
std::string zshLong(const std::string& p) {
  return "Generate the autocompletion script for the zsh shell.\n\n"
         "If shell completion is not already enabled in your environment you will need\n"
         "to enable it.  You can execute the following once:\n\n"
         "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
         "To load completions in your current shell session:\n\n"
         "\tsource <(" + p + " completion zsh)\n\n"
         "To load completions for every new session, execute once:\n\n"
         "#### Linux:\n\n"
         "\t" + p + " completion zsh > \"${fpath[1]}/_" + p + "\"\n\n"
         "#### macOS:\n\n"
         "\t" + p + " completion zsh > $(brew --prefix)/share/zsh/site-functions/_" + p + "\n\n"
         "You will need to start a new shell for this setting to take effect.\n";
}

// The file is named after the program because fish loads completions on demand from a file with
// the command's name.
std::string fishLong(const std::string& p) {
  return "Generate the autocompletion script for the fish shell.\n\n"
         "To load completions in your current shell session:\n\n"
         "\t" + p + " completion fish | source\n\n"
         "To load completions for every new session, execute once:\n\n"
         "\t" + p + " completion fish > ~/.config/fish/completions/" + p + ".fish\n\n"
         "You will need to start a new shell for this setting to take effect.\n";
}

// Out-String joins the printed lines into one string, so that Invoke-Expression receives the
// script whole and not line by line.
std::string powershellLong(const std::string& p) {
  return "Generate the autocompletion script for powershell.\n\n"
         "To load completions in your current shell session:\n\n"
         "\t" + p + " completion powershell | Out-String | Invoke-Expression\n\n"
         "To load completions for every new session, add the output of the above command\n"
         "to your powershell profile.\n";
}

void addCompletionCommand(Command& root) {
  const std::string prog = root.Name();
  auto comp = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      "Generate the autocompletion script for " + prog +
          " for the specified shell.\nSee each sub-command's help for details on how to use the generated script.\n");
  comp->args = ArgRule::None;
  comp->impl().completeArgs = noFileCompletions;
  static const Shell shells[] = {
      {"bash", "Generate the autocompletion script for bash", bashLong, BashScript},
      {"zsh", "Generate the autocompletion script for zsh", zshLong, ZshScript},
      {"fish", "Generate the autocompletion script for fish", fishLong, FishScript},
      {"powershell", "Generate the autocompletion script for powershell", powershellLong, PowerShellScript},
  };
  for (const Shell& sh : shells) {
    auto sub = std::make_unique<Command>(sh.name, sh.shortText, sh.longText(prog));
    sub->args = ArgRule::None;
    sub->impl().disableFlagsInUseLine = true;
    sub->impl().completeArgs = noFileCompletions;
    // BoolFlag keeps only a raw pointer, so the variable must outlive this loop. The run step
    // captures the shared pointer and keeps it alive with the command; each shell gets its own.
    auto noDesc = std::make_shared<bool>(false);
    sub->BoolFlag(noDesc.get(), "no-descriptions", 0, "disable completion descriptions");
    auto script = sh.script;
    sub->run = [noDesc, script](Command& c, const std::vector<std::string>&) -> base::Result<void> {
      // The choice about descriptions is fixed when the script is generated, by writing one of the
      // two request names into it.
      c.Out() << script(Root(c).Name(), *noDesc ? kRequestCmdNoDesc : kRequestCmd);
      return base::Ok();
    };
    comp->AddCommand(std::move(sub));
  }
  root.AddCommand(std::move(comp));
}

}  // namespace

// Call this after the program's own subcommands are added: a root without any gets neither
// command. An existing child of the same name is kept, which also makes a second call harmless.
void AddCompletionCommands(Command& root) {
  if (root.impl().children.empty()) return;
  if (FindChild(root, "completion") == nullptr) addCompletionCommand(root);
  if (FindChild(root, kRequestCmd) == nullptr) addRequestCommand(root);
}

}  // namespace cli
