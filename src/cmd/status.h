#pragma once
#include <cstdint>
#include <string>

namespace cmd {


/// A time (whole seconds since the epoch) as RFC 3339 in UTC: "2024-05-01T10:34:56Z".
std::string formatUTCTime(int64_t unixSeconds);

/// A time (whole seconds since the epoch) as RFC 3339 in the process's local time zone:
/// "2024-05-01T12:34:56+02:00", or with "Z" when the zone's offset is zero.
std::string formatLocalTime(int64_t unixSeconds);

}  // namespace cmd
