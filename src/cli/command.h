#pragma once
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace cli {

class Command;

/// A pre-run or run step: the command and its positional arguments.
using Step = std::function<base::Result<void>(Command&, const std::vector<std::string>&)>;

/// How many positional arguments a command takes. None: any argument is an "unknown
/// command" error (the root instead reports unknown commands with suggestions).
enum class ArgRule { None, ExactlyOne, Any, AtLeastOne };

/// The streams a run writes to and reads from; commands never touch std::cout directly.
/// A null stream means the process's own (std::cin, std::cout, std::cerr).
struct Streams {
  std::istream* in;
  std::ostream* out;
  std::ostream* err;
};

/// One node of the command tree. Options are bound to storage owned by the caller, so
/// option values are plain variables that the steps read.
class Command {
 public:
  Command(std::string use, std::string shortText, std::string longText = "");
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  /// Adds a subcommand and returns it.
  Command& AddCommand(std::unique_ptr<Command> child);

  /// Registers an option of this command. `shorthand` is 0 for none. A persistent option
  /// is accepted by this command and every command below it.
  void BoolFlag(bool* target, const std::string& name, char shorthand, const std::string& help,
                bool persistent = false);
  void StringFlag(std::string* target, const std::string& name, char shorthand, const std::string& help,
                  bool persistent = false);
  /// An option that may be given many times; each use appends its value to `target`.
  void StringArrayFlag(std::vector<std::string>* target, const std::string& name, char shorthand,
                       const std::string& help, bool persistent = false);
  void IntFlag(int64_t* target, const std::string& name, char shorthand, const std::string& help,
               bool persistent = false);
  // The option's default is the target's value at registration time; help shows it as
  // the parser's stock layout does.
  /// The values that shell completion offers for this command's option `name` (a value
  /// may carry a description after a tab); any other value is still accepted.
  void FlagValues(const std::string& name, std::vector<std::string> values);

  ArgRule args = ArgRule::None;
  Step persistentPreRun;  // root only: runs before every command that has a run step
  Step preRun;
  Step run;
  bool hidden = false;

  const std::string& Use() const;
  /// The first word of the usage line.
  std::string Name() const;
  /// "kelvane-cli sync" and so on.
  std::string CommandPath() const;
  Command* Parent() const;

  /// The streams of the current run (valid inside steps).
  std::istream& In() const;
  std::ostream& Out() const;
  std::ostream& Err() const;

  struct Impl;
  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

/// The payload of a command's error that ends the process with a status other than 1
/// (130 after an interrupt): base::Error::WithPayload(text, cli::ExitStatus{130}).
struct ExitStatus {
  int code;
};

/// Runs one process's command line on the tree: locate the command, parse options,
/// --help, --version, start-up hooks, argument rule, persistent pre-run, pre-run, run.
/// Prints an error once as "Error: <text>" on the error stream and returns the exit
/// status (0, or 1 unless the error carries an ExitStatus). Help, completion and --version
/// are handled here.
struct RunOptions {
  std::string version;                           // the root's version text
  std::vector<std::function<void()>> startupHooks;  // run after parsing, before the argument rule
};
int Run(Command& root, const std::vector<std::string>& args, Streams io, const RunOptions& opts);

}  // namespace cli
