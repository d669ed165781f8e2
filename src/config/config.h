#pragma once
// The configuration file, the store of the access tokens: where it lives, how it is read,
// and how it is saved without ever leaving a half-written file behind.
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace config {

/// The loaded configuration file: domain key -> access token.
struct configManager {
  std::map<std::string, std::string> Tokens;

  std::string GetToken(const std::string& key) const;
  void SetToken(const std::string& key, const std::string& token);
  /// Removes the entry; true when it was there (an empty token counts as there).
  bool DeleteToken(const std::string& key);
  /// All keys in ascending byte order.
  std::vector<std::string> Domains() const;
  /// Writes the whole configuration to `path` (EncodeConfig's bytes), creating its missing
  /// folders owner-only; the file is replaced atomically (ReplaceFileAtomically, new files
  /// 0600). Errors: "failed to create config directory <dir>: ...", "failed to write config
  /// file <path>: ...".
  base::Result<void> WriteConfig(const std::string& path) const;
};

/// Reads a configuration file; a missing or zero-byte file gives an empty one. A file that
/// base::TrustedPath refuses is not read. Errors:
/// "failed to read config file <path>: ..." (a file over 16 MiB: "... file is larger than
/// 16 MiB"), "failed to unmarshal config data from <path>: ...".
base::Result<configManager> LoadConfig(const std::string& path);

/// Changes the configuration file at `path` under an exclusive lock on "<path>.lock": reads
/// the file as it is now, lets `change` edit it (it returns whether there is anything to
/// save), and saves it atomically, all before the lock is released. `change` may be called
/// twice (first on an empty configuration when the file's folder does not exist yet, to
/// learn whether anything must be created), so it must only set, not accumulate. Returns the
/// configuration as it now stands on disk. Staged copies that a killed save left beside the
/// file are removed first. Errors are those of LoadConfig and WriteConfig, "failed to write
/// config file <path>: cannot lock it: ..." and, for a file or folder another user could
/// change (base::TrustedPath), "failed to write config file <path>: refusing ...", before
/// anything is created.
base::Result<configManager> UpdateConfig(const std::string& path, const std::function<bool(configManager&)>& change);

/// The domain key under which a domain's token is stored: "." -> "_", Unicode lower
/// case, "-" -> "_". My-Site.Example.org and MY_SITE_EXAMPLE_ORG share my_site_example_org.
std::string cleanDomainKey(const std::string& domain);

/// The bytes WriteConfig saves: indented JSON, keys in ascending byte order, "<", ">"
/// and "&" escaped, no line end after the last brace.
std::string EncodeConfig(const configManager& cfg);

/// Replaces the file at `path` (its target, when it is a symbolic link) with `data` through
/// a base::StagedFile in the same folder, so a crash leaves the old or the new content,
/// never a mix. An existing file keeps its mode (and, saved by root, its owner); a new one
/// gets `newMode`. A folder, device or pipe at `path` is refused, and so is a path that
/// base::TrustedPath refuses (another user's file, folder or link, a dangling link).
base::Result<void> ReplaceFileAtomically(const std::string& path, std::string_view data, mode_t newMode);

/// $XDG_CONFIG_HOME (which must be absolute), else $HOME/.config.
base::Result<std::string> UserConfigDir();

}  // namespace config
