#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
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

/// The trimmed output (stdout and stderr) of the staged file run with "--version"; ""
/// when nothing is staged, it cannot be started, it exits with a non-zero status, or it has
/// not finished within `limit` (it is then killed, with everything it started).
std::string StagedVersion(const Status& st, std::chrono::milliseconds limit = std::chrono::seconds(10));

/// Renames the staged file over the executable in one step. "nothing staged; call
/// Download first" without a staged file; a failed rename gives permissionHint's error.
/// The staged file never survives a call.
base::Result<void> Apply(Status& st);

// The pieces below are used by the operations above and exposed for tests.

/// The path of the running executable, symbolic links resolved (the unresolved path when
/// resolving fails); an error when the platform cannot tell it.
base::Result<std::string> executablePath();

/// The file's SHA-256 as 64 lower-case hex digits, or the error of opening or reading it.
base::Result<std::string> sha256File(const std::string& path);

/// The base URL in effect: opts.BaseURL, or the default one when it is empty.
std::string baseURL(const Options& opts);
/// The base URL without trailing "/", then "/" and Version when one is set.
std::string prefix(const Options& opts);
/// The client in effect: opts.Client (not owned), or a new one with a 120 s limit.
std::shared_ptr<http::Client> client(const Options& opts);

/// The body (at most 1 MiB) of a GET answered with 200. Errors: "could not reach <url>:
/// <cause>" when no answer came, "<url> returned <status line>" for any other status.
base::Result<std::string> fetch(const Options& opts, const std::string& url);

/// Asset name -> lower-cased digest: lines of exactly two white-space separated fields,
/// digest first; the last line for a name wins; other lines are ignored.
std::map<std::string, std::string> parseChecksums(std::string_view text);

/// The error of a failed replacement of `path`, with a hint when permission was denied.
base::Error permissionHint(const std::string& path, const base::Error& err);

}  // namespace selfupdate
