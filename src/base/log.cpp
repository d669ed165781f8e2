#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <ctime>
#include <mutex>

#include "base/strings.h"

namespace base {
namespace {

std::mutex g_mu;
std::function<void(std::string_view)> g_sink;

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Log(std::string_view line) {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char prefix[32];
  size_t n = ::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out(prefix, n);
  out.append(line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::lock_guard lock(g_mu);
  if (g_sink) {
    g_sink(out);
  } else {
    writeAll(STDERR_FILENO, out);
  }
}

void Logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = Vsprintf(fmt, ap);
  va_end(ap);
  Log(s);
}

void WriteStderr(std::string_view text) {
  std::lock_guard lock(g_mu);
  if (g_sink) {
    g_sink(text);
  } else {
    writeAll(STDERR_FILENO, text);
  }
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

}  // namespace base
