#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/buildinfo.h"
#include "base/error.h"
#include "cli/command.h"
#include "config/config.h"

namespace db {
class Manager;
}

namespace cmd {

/// The environment variable that gives a script or a CI job the token without a command
/// line (which every user of the machine can read) or a writable home for `login`.
inline constexpr const char* kTokenEnv = "KELVANE_TOKEN";

/// True when `s` holds nothing but Unicode white space.
bool IsBlank(std::string_view s);

/// Process-wide state of one run of the tool: the option values the parser fills, the
/// loaded configuration and the shared cache handle. One per Execute call.
struct App {
  // Global (persistent) options.
  std::string config;
  bool nonInteractive = false;
  std::string token;
  std::string domain;

  // Options shared by two commands each: one value for the process.
  std::string cache = "kelvane-cli.cache";      // status, sync
  std::string uploadURL = base::kDefaultUploadURL;  // login, sync
  int64_t concurrency = 10;                     // sync; read by the start-up hook

  config::configManager cfg;                     // set by rootPreRun
  std::unique_ptr<db::Manager> cacheHandle;      // set by openDatabase; closed by the shell

  App();
  ~App();

  base::Result<void> loadConfigFile();
  /// Takes the token of this run from $KELVANE_TOKEN when --token gave none (an empty
  /// variable counts as unset). A flag still wins, and either wins over the stored token.
  void takeTokenFromEnvironment();
  base::Result<void> requireDomain() const;
  base::Result<void> resolveToken();
  /// Makes --cache absolute (relative to the config file's directory, itself taken from the
  /// working directory when relative) and creates its missing folder; the one place that
  /// decides where the cache is, for sync, its lock, its preview and status. Repeating it
  /// changes nothing. A cache, folder or journal another user could change, or a dangling
  /// link, is refused: "failed to open cache at <path>: refusing ...".
  base::Result<void> resolveCachePath();
  /// Opens the cache at --cache (resolved as above) and sets cacheHandle.
  base::Result<void> openDatabase();
  /// For a run that changes nothing: opens the cache at --cache read-only when the file exists
  /// (cacheHandle stays empty when it does not, or holds nothing), creating nothing.
  base::Result<void> openDatabaseReadOnly();
};

// Each command file adds its command to the root, binding its options and steps to `app`.
void AddAuthCommands(cli::Command& root, App& app);  // login, logout, whoami
void AddStatusCommand(cli::Command& root, App& app);
void AddSyncCommand(cli::Command& root, App& app);
void AddUpgradeCommand(cli::Command& root, App& app);
/// True for "localhost" (and names below it) and loopback addresses, with or without a port.
bool IsLoopbackHost(const std::string& hostport);
/// Prints "warning: <url> is not encrypted; ..." on standard error when `url` is plain http
/// to a host other than loopback (the query left out). Call once, before the first request.
void WarnIfPlainHTTP(const std::string& url);
/// The start-up hook of sync: keeps --concurrency within 1..100, logging what it changed.
void clampConcurrency(App& app);

}  // namespace cmd
