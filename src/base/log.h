#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace base {

/// Writes one line to the log (standard error), prefixed with the local time as
/// "YYYY/MM/DD HH:MM:SS ". The whole line goes out in one write, so lines of
/// concurrent threads never mix. A line end is added when missing.
void Log(std::string_view line);

/// printf-style Log.
void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/// Writes `text` to standard error as it is, in one write (no prefix).
void WriteStderr(std::string_view text);

/// Test hook: where whole log lines (prefix included) go instead of standard error.
/// Pass an empty function to restore standard error.
void SetLogSink(std::function<void(std::string_view)> sink);

}  // namespace base
