#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <ctime>
#include <mutex>

#include "base/file.h"
#include "base/redact.h"
#include "base/strings.h"

namespace base {
namespace {

std::mutex g_mu;
std::function<void(std::string_view)> g_sink;
std::string g_status;    // the status line's text
bool g_shown = false;    // whether it is on screen now

// Back to the start of the line, and clear it to its end.
constexpr std::string_view kEraseLine = "\r\x1b[K";

// Everything that goes to standard error passes here, under g_mu.
void emit(std::string_view text) {
  if (g_sink) {
    g_sink(text);
  } else {
    (void)WriteAll(STDERR_FILENO, text, "standard error");  // nowhere left to report it
  }
}

// `text` with the status line erased before and drawn again after, as one write.
void emitAround(std::string_view text) {
  if (!g_shown) return emit(text);
  std::string out;
  out.reserve(kEraseLine.size() + text.size() + g_status.size());
  out.append(kEraseLine).append(text).append(g_status);
  emit(out);
}

}  // namespace

void Log(std::string_view line) {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char prefix[32];
  size_t n = ::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out(prefix, n);
  out.append(Redact(line));
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::lock_guard lock(g_mu);
  emitAround(out);
}

void Logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = Vsprintf(fmt, ap);
  va_end(ap);
  Log(s);
}

void WriteStderr(std::string_view text) {
  const std::string shown = Redact(text);
  std::lock_guard lock(g_mu);
  emitAround(shown);
}

void SetStatusLine(std::string_view text) {
  std::lock_guard lock(g_mu);
  g_status = Redact(text);
  g_shown = true;
  std::string out;
  out.append(kEraseLine).append(g_status);
  emit(out);
}

void ClearStatusLine(bool keep) {
  std::lock_guard lock(g_mu);
  if (!g_shown) return;
  g_shown = false;
  emit(keep ? std::string_view("\n") : kEraseLine);
}

void AroundStatusLine(const std::function<void()>& write) {
  std::lock_guard lock(g_mu);
  if (g_shown) emit(kEraseLine);
  write();
  if (g_shown) emit(g_status);
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

}  // namespace base
