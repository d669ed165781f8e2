#pragma once
// The pieces of the upgrade shared by its own files and its tests (not part of the API).
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "selfupdate/selfupdate.h"

namespace selfupdate {

/// The path of the running executable, symbolic links resolved (the unresolved path when
/// resolving fails); an error when the platform cannot tell it.
base::Result<std::string> executablePath();

/// The file's SHA-256 as 64 lower-case hex digits, or the error of opening or reading it.
base::Result<std::string> sha256File(const std::string& path);

/// The base URL in effect: opts.BaseURL, or the default one when it is empty.
std::string baseURL(const Options& opts);
/// The base URL without trailing "/", then "/" and Version when one is set: where the
/// checksums and the builds of the release in question are published.
std::string releasePrefix(const Options& opts);
/// The client in effect: opts.Client (not owned), or a new one with a 120 s limit.
std::shared_ptr<http::Client> effectiveClient(const Options& opts);

/// The body (at most 1 MiB) of a GET answered with 200. Errors: "could not reach <url>:
/// <cause>" when no answer came, "<url> returned <status line>" for any other status.
base::Result<std::string> fetchPublished(const Options& opts, const std::string& url);

/// The URL of a published file: releasePrefix, "/", `name`, then the base URL's query if
/// it has one (its fragment is dropped).
std::string publishedURL(const Options& opts, const std::string& name);

/// Refuses a version name that is not one plain folder name: "invalid target version
/// <quoted>: ...".
base::Result<void> checkVersionName(std::string_view version);

/// Asset name -> lower-cased digest: lines of exactly two fields separated by white space
/// (Unicode spaces and the byte order mark included), digest first; the last line for a
/// name wins; other lines are ignored. A line whose digest is not 64 hex digits is ignored
/// too, and its name goes to `malformed` unless a later good line names it.
std::map<std::string, std::string> parseChecksums(std::string_view text, std::set<std::string>* malformed = nullptr);

/// The error of a failed replacement of `path`, with a hint when permission was denied.
base::Error permissionHint(const std::string& path, const base::Error& err);

}  // namespace selfupdate
