#pragma once
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/buildinfo.h"
#include "base/error.h"
#include "cli/command.h"

namespace db {
class Manager;
}

namespace cmd {

/// The loaded configuration file: domain key -> access token.
struct configManager {
  std::map<std::string, std::string> Tokens;

  std::string GetToken(const std::string& key) const;
  void SetToken(const std::string& key, const std::string& token);
  /// Removes the entry; true when it was there (an empty token counts as there).
  bool DeleteToken(const std::string& key);
  /// All keys in ascending byte order.
  std::vector<std::string> Domains() const;
  /// Writes the whole configuration to `path` (see config.cpp for the format).
  base::Result<void> WriteConfig(const std::string& path) const;
};

/// Reads a configuration file; a missing or zero-byte file gives an empty one.
base::Result<configManager> LoadConfig(const std::string& path);

/// The domain key under which a domain's token is stored: "." -> "_", Unicode lower
/// case, "-" -> "_". My-Site.Example.org and MY_SITE_EXAMPLE_ORG share my_site_example_org.
std::string cleanDomainKey(const std::string& domain);

/// The bytes WriteConfig saves: indented JSON, keys in ascending byte order, "<", ">"
/// and "&" escaped, no line end after the last brace.
std::string EncodeConfig(const configManager& cfg);

/// Replaces the file at `path` (its target, when it is a symbolic link) with `data`: a
/// temporary file in the same folder is written, synced and renamed over it, so a crash
/// leaves the old or the new content, never a mix. An existing file keeps its mode; a
/// new one gets `newMode`. The temporary file is removed on every failure.
base::Result<void> ReplaceFileAtomically(const std::string& path, std::string_view data, mode_t newMode);

/// $XDG_CONFIG_HOME (which must be absolute), else $HOME/.config.
base::Result<std::string> UserConfigDir();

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

  configManager cfg;                             // set by rootPreRun
  std::unique_ptr<db::Manager> cacheHandle;      // set by openDatabase; closed by the shell

  App();
  ~App();

  base::Result<void> loadConfigFile();
  base::Result<void> requireDomain() const;
  base::Result<void> resolveToken();
  /// Makes --cache absolute (relative to the config file's directory) and creates its
  /// missing folder. Repeating it changes nothing.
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
