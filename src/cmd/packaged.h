#pragma once
// Whether a file belongs to an installed package: a program that the package manager put in
// place must be upgraded by it, or its records and the next package upgrade disagree with
// what is on disk.
#include <string>

namespace cmd {

/// The folder where dpkg keeps one "<package>.list" of installed paths per package.
inline constexpr const char* kDpkgInfoDir = "/var/lib/dpkg/info";

/// The name of the installed package whose file list under `infoDir` holds `path` (or its
/// alias on a merged /usr: /bin/x for /usr/bin/x); empty when none does, or when there are
/// no such records to read (not a Debian system).
std::string PackageOwning(const std::string& path, const std::string& infoDir = kDpkgInfoDir);

}  // namespace cmd
