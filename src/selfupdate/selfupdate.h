#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace http {
class Client;
}

namespace selfupdate {

/// Where to look for published builds. Passed by value to every operation.
struct Options {
  std::string BaseURL;            // "" = the default base URL of published builds
  std::string Version;            // a published version directory; "" = the latest
  http::Client* Client = nullptr; // not owned; nullptr = a new client with a 120 s limit per exchange
  int64_t MaxBuildBytes = int64_t{256} << 20;  // a larger download is refused
};

/// The result of a check, completed by Download.
struct Status {
  std::string ExecutablePath;  // the running executable, symbolic links resolved
  std::string Platform;        // "linux"
  std::string Arch;            // "amd64"
  std::string CurrentSum;      // SHA-256 of the running executable, lower-case hex
  std::string PublishedSum;    // published digest for this platform, lower-cased
  bool UpToDate = false;       // CurrentSum == PublishedSum
  std::string DownloadURL;     // URL of the published executable

  std::string stagedPath;      // verified download waiting for Apply; "" until Download succeeds
};

/// Hashes the running executable and compares it with the published checksum of its
/// asset. Errors: "could not locate the running binary: ...", "could not hash the running
/// binary: ...", "could not read published checksums: ...", "no published build for <asset>".
base::Result<Status> Check(const Options& opts);

/// Fetches DownloadURL into a hidden file beside the executable and verifies its digest
/// against PublishedSum; on success the file is staged (mode 0755) and its path kept in
/// st.stagedPath. On every failure the file is removed and the executable is untouched; a
/// body beyond MaxBuildBytes fails with "published build is larger than <n> bytes". Staged
/// files that killed upgrades left there more than an hour ago are removed first.
base::Result<void> Download(const Options& opts, Status& st);

/// The version line of the staged build: it is run with "--version" (its stdout and
/// stderr together) and must exit with status 0 within `limit` and print a line
/// "kelvane-cli version <version>", which is returned. Otherwise the error says why:
/// "nothing staged", "cannot start it: <reason>", "it exited with status <n>", "it was
/// ended by signal <n>", "it did not finish within <n> ms" (it is then killed, with
/// everything it started) or "it printed <text>, not a version line of kelvane-cli".
base::Result<std::string> StagedVersion(const Status& st, std::chrono::milliseconds limit = std::chrono::seconds(10));

/// Removes the staged file, if any, and forgets it: for a staged build that must not be
/// installed.
void Discard(Status& st);

/// Renames the staged file over the executable in one step. "nothing staged; call
/// Download first" without a staged file; a failed rename gives permissionHint's error.
/// The staged file never survives a call.
base::Result<void> Apply(Status& st);

}  // namespace selfupdate
