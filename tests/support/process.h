#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  int status = -1;      // exit status, or 128 + signal
  std::string out;      // standard output
  std::string err;      // standard error
};

struct ProcessOptions {
  std::string input;                                  // written to standard input, then closed
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt) on top of ours
  std::string cwd;                                    // working directory ("" = ours)
  int timeoutSeconds = 120;                           // killed after this
  int uid = -1;                                       // >= 0: the child drops to this uid (same gid, no
                                                      // supplementary groups) before exec; needs root
};

/// The environment a child gets: ours without the machine's proxy settings (test traffic stays
/// on loopback), with `opts.env` set or unset on top, as "NAME=value" strings.
std::vector<std::string> ChildEnvironment(const ProcessOptions& opts);
/// What execve takes: pointers to each of `strings` (which must outlive them), then a null.
std::vector<char*> ExecStrings(std::vector<std::string>& strings);

/// Runs `path` with `args` directly (no shell), waits for it and collects its output.
ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& args,
                         const ProcessOptions& opts = {});

/// Runs the built kelvane-cli.
ProcessResult RunCli(const std::vector<std::string>& args, const ProcessOptions& opts = {});

/// The path of the built kelvane-cli and kelvane-devserver.
std::string CliPath();
std::string DevserverPath();

}  // namespace testsupport
