#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace base {

/// Writes one line to the log (standard error), prefixed with the local time as
/// "YYYY/MM/DD HH:MM:SS ". The whole line goes out in one write, so lines of
/// concurrent threads never mix. A line end is added when missing. Secrets are
/// masked (base::Redact) and control characters escaped (base::Printable), so no text from
/// outside can forge a line or drive the terminal.
void Log(std::string_view line);
/// Log for two lines that belong together: one right after the other, in the same write
/// unless a status line is shown.
void Log(std::string_view line, std::string_view next);

/// printf-style Log.
void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/// Writes `text` to standard error in one write (no prefix), secrets masked and control
/// characters escaped but for a final line end.
void WriteStderr(std::string_view text);

/// A status line kept below the log at a terminal. Once set, every log line and every
/// WriteStderr text first erases it, goes out, and draws it again, all in one write, so
/// the log scrolls above it unchanged. Setting it again redraws it in place. `text` must
/// fit the terminal's width and hold no line end.
void SetStatusLine(std::string_view text);

/// Takes the status line away: erased, or with `keep` left on screen as an ordinary line
/// (ended with a line break), so what follows starts below it. Nothing when none is shown.
void ClearStatusLine(bool keep);

/// Runs `write` (which writes elsewhere to the same terminal, for instance standard output)
/// with the status line erased, and draws it again afterwards. No log line can come between.
void AroundStatusLine(const std::function<void()>& write);

/// While alive, whole log lines are gathered and written in large pieces (and at its end)
/// instead of one write each: for long single-threaded stretches that log a line per file.
/// Lines keep their order and stay whole; any other write to standard error through this
/// module writes what was gathered first.
class LogBatch {
 public:
  LogBatch();
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;
};

/// Test hook: where whole log lines (prefix included) go instead of standard error.
/// Pass an empty function to restore standard error.
void SetLogSink(std::function<void(std::string_view)> sink);

}  // namespace base
