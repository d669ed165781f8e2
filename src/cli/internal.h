#pragma once
// The parts of the command tree shared by the files of this module.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/flags.h"

namespace cli {

/// Directives a completion request answers with, as bits the completion scripts test.
enum CompDirective : int {
  kCompDefault = 0,
  kCompError = 1,
  kCompNoSpace = 2,
  kCompNoFileComp = 4,
  kCompFilterFileExt = 8,
  kCompFilterDirs = 16,
  kCompKeepOrder = 32,
};

/// Completes the positional argument being typed: "value\tdescription" lines and a directive.
using ArgCompleter = std::function<std::vector<std::string>(Command&, const std::vector<std::string>& args,
                                                            const std::string& toComplete, int* directive)>;

struct Command::Impl {
  std::string use, shortText, longText;
  Command* parent = nullptr;
  std::vector<std::unique_ptr<Command>> children;  // in the order they were added
  std::vector<std::unique_ptr<Flag>> local;        // this command's own options
  std::vector<std::unique_ptr<Flag>> persistent;   // passed down to every command below
  std::vector<std::string> aliases;
  bool disableFlagParsing = false;
  bool disableFlagsInUseLine = false;
  bool isHelpCommand = false;  // the automatic help command: listed, but never suggested
  ArgCompleter completeArgs;   // empty: the shell completes file names
  Streams io{nullptr, nullptr, nullptr};  // the root's streams during a run
  std::string calledAs;                   // the word that selected this command
  bool helpValue = false;                 // --help
  bool versionValue = false;              // --version (root)
};

/// Every option the command accepts: its own, then the persistent ones of itself and
/// its ancestors (nearest first; a name already present hides a farther one).
FlagSet FullFlags(Command& c);
/// Its own options plus the persistent ones it declares.
FlagSet LocalFlags(Command& c);
/// The persistent options of the ancestors that its own do not hide.
FlagSet InheritedFlags(Command& c);

Flag* AddFlag(Command& c, FlagKind kind, void* target, const std::string& name, char shorthand,
              const std::string& help, bool persistent);

Command& Root(Command& c);
bool Runnable(const Command& c);
bool IsAvailable(const Command& c);
bool HasAvailableSubCommands(const Command& c);
/// The child named (or aliased) `word`, or nullptr.
Command* FindChild(Command& c, const std::string& word);
/// The children sorted by name, as help and completion list them.
std::vector<Command*> SortedChildren(Command& c);

/// The result of locating a command from the leading words of a command line.
struct Located {
  Command* cmd = nullptr;
  std::vector<std::string> rest;  // the command line without the words that named commands
};
/// Walks down the tree by the leading words (options may stand among them). At the root,
/// a first word that names no command is an error with suggestions.
base::Result<Located> Locate(Command& root, const std::vector<std::string>& args);

/// The help of a command: its long (or short) text, a blank line and its usage.
std::string HelpText(Command& c);
/// "kelvane-cli sync [flags] <directory>": the command path and its use, with "[flags]"
/// when it takes any.
std::string UseLine(Command& c);
/// The usage layout: "Usage:", commands, flags and the closing hint.
std::string UsageText(Command& c);

/// Adds the help command, the completion command and the hidden completion request
/// command, unless already there.
void AddHelpCommand(Command& root);
void AddCompletionCommands(Command& root);
/// Adds the hidden command that prints the manual page of the tree (see manpage.h).
void AddManPageCommand(Command& root, const std::string& version);

}  // namespace cli
