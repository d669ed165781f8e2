/*
 * Builds a small command tree over the variables of a DemoState and runs it in-process, so that a
 * test can look at parsed values, executed steps and printed text together. MakeDemoTree binds
 * options to fields and installs steps that append to the event list; RunDemo adds a startup hook,
 * passes string streams and returns the exit status with both texts. The tree holds pointers and
 * references into the state, so the state must outlive it. Nothing here resets the state between
 * runs.
 */
#pragma once
// A command tree shaped like the tool's own, with steps that record what ran.
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command.h"

namespace clitest {

// The initial values double as the option defaults shown in help, such as 10 for concurrency and
// "demo.cache" for the cache, so changing one changes the expected help texts.
struct DemoState {
  std::string config, token, domain, cache = "demo.cache", uploadURL = "https://up.example/v1/upload", autocorrect = "off";
  bool nonInteractive = false, overwrite = false, noVerify = false;
  int64_t concurrency = 10;
  std::vector<std::string> excludes;
  std::vector<std::string> events;  // "hook", "persistentPreRun:<cmd>", "preRun:<cmd>", "run:<cmd>"
  std::vector<std::string> args;    // the positional arguments the run step saw
  std::optional<base::Error> failPreRun;  // returned by the persistent pre-run step
};

inline std::unique_ptr<cli::Command> MakeDemoTree(DemoState& s) {
  auto root = std::make_unique<cli::Command>(
      "kelvane-cli", "A CLI tool to upload files recursively from a directory.",
      "kelvane-cli is a CLI application that allows you to upload files\n"
      "from a specified directory to a kelvane storage server. It supports concurrent uploads,\n"
      "tracks file status, and can resume uploads.");
  // The final true makes an option inherited: sub-commands accept it and list it under "Global
  // Flags". A 0 in place of the letter means there is no short form.
  root->StringFlag(&s.config, "config", 0, "config file", true);
  root->BoolFlag(&s.nonInteractive, "non-interactive", 'y', "disable interactive prompts", true);
  root->StringFlag(&s.token, "token", 0, "access token (overrides config file)", true);
  root->StringFlag(&s.domain, "domain", 'd', "Target domain for file uploads", true);
  // Set on the root, but called with the command that was chosen: "sync d" records
  // "persistentPreRun:sync".
  root->persistentPreRun = [&s](cli::Command& c, const std::vector<std::string>&) -> base::Result<void> {
    s.events.push_back("persistentPreRun:" + c.Name());
    // The event is recorded before the error is returned, so a test can tell a step that failed
    // from one that was not reached.
    if (s.failPreRun) return *s.failPreRun;
    return base::Ok();
  };
  // Makes a recording step for the given label. The label is kept as a pointer, which is fine for
  // string literals because they live as long as the program.
  auto record = [&s](const char* what) {
    return [&s, what](cli::Command& c, const std::vector<std::string>& args) -> base::Result<void> {
      s.events.push_back(std::string(what) + ":" + c.Name());
      s.args = args;
      return base::Ok();
    };
  };

  auto login = std::make_unique<cli::Command>("login", "Store an access token for a domain");
  login->BoolFlag(&s.noVerify, "no-verify", 0, "store the token without checking it");
  login->StringFlag(&s.uploadURL, "upload-url", 0, "upload endpoint");
  login->run = record("run");
  root->AddCommand(std::move(login));

  auto status = std::make_unique<cli::Command>("status", "Show what has been uploaded from this machine");
  status->StringFlag(&s.cache, "cache", 0, "Path to the cache file");
  status->run = record("run");
  root->AddCommand(std::move(status));

  // The first word is the command's name and the rest appears in the usage line. The long text
  // ends in two newlines, while help shows a single blank line after it.
  auto sync = std::make_unique<cli::Command>("sync <directory>", "Uploads files from the specified directory",
                                             "Recursively scans the given directory.\n\n");
  sync->args = cli::ArgRule::ExactlyOne;
  sync->IntFlag(&s.concurrency, "concurrency", 'c', "Number of concurrent uploads");
  sync->StringFlag(&s.cache, "cache", 0, "Path to the cache file");
  sync->StringFlag(&s.autocorrect, "autocorrect", 0, "Name check mode: off, auto or interactive");
  sync->FlagValues("autocorrect", {"auto\tRename without asking", "interactive\tAsk first", "off\tOnly warn"});
  sync->BoolFlag(&s.overwrite, "overwrite", 0, "Replace files that already exist");
  // The backquoted word becomes the value name in help, giving "--exclude PATTERN" instead of
  // "--exclude string".
  sync->StringArrayFlag(&s.excludes, "exclude", 0, "Leave out what matches `PATTERN` (repeatable)");
  sync->preRun = record("preRun");
  sync->run = record("run");
  root->AddCommand(std::move(sync));
  return root;
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

/// Runs a fresh demo tree in-process on `args`.
inline Outcome RunDemo(DemoState& s, const std::vector<std::string>& args) {
  // The tree is rebuilt for each run, so defaults are read from the state as it is now; a test may
  // change a field first and see it in help.
  auto root = MakeDemoTree(s);
  std::istringstream in;
  std::ostringstream out, err;
  cli::RunOptions opts;
  opts.version = "1.1.3";
  opts.startupHooks.push_back([&s] { s.events.push_back("hook"); });
  Outcome o;
  o.status = cli::Run(*root, args, cli::Streams{&in, &out, &err}, opts);
  o.out = out.str();
  o.err = err.str();
  return o;
}

}  // namespace clitest
