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

int g_batching = 0;       // live LogBatch objects
std::string g_batch;      // whole lines gathered meanwhile
constexpr size_t kBatchBytes = 64 * 1024;

// The clock's second and its prefix, formatted once per second.
time_t g_prefixTime = -1;
char g_prefix[32];
size_t g_prefixLen = 0;

void flushBatch();

// Everything that goes to standard error passes here, under g_mu; lines gathered by a
// LogBatch go first.
void emit(std::string_view text) {
  if (!g_batch.empty()) flushBatch();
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

void flushBatch() {
  if (g_batch.empty()) return;
  std::string lines;
  lines.swap(g_batch);
  emitAround(lines);
}

}  // namespace

namespace {

// The prefix for the clock's current second, under g_mu.
std::string_view prefixNow() {
  time_t now = ::time(nullptr);
  if (now != g_prefixTime) {
    struct tm tm {};
    ::localtime_r(&now, &tm);
    g_prefixLen = ::strftime(g_prefix, sizeof g_prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    g_prefixTime = now;
  }
  return {g_prefix, g_prefixLen};
}

void appendLine(std::string& out, std::string_view prefix, const std::string& text) {
  out.append(prefix).append(text);
  if (text.empty() || text.back() != '\n') out.push_back('\n');
}

// Whole lines, each already prefixed: gathered by a live LogBatch, or written at once.
void emitLines(std::string out) {
  if (g_batching > 0 && !g_sink) {
    g_batch.append(out);
    if (g_batch.size() >= kBatchBytes) flushBatch();
    return;
  }
  emitAround(out);
}

}  // namespace

namespace {

// Every text the log writes comes from outside in part (names, answer bodies, the system's
// messages): secrets masked, and nothing left that could end the line early or drive the
// terminal. The line end the caller put last is kept.
std::string safe(std::string_view text) {
  std::string_view end;
  if (!text.empty() && text.back() == '\n') {
    end = "\n";
    text.remove_suffix(1);
  }
  return Printable(Redact(text)).append(end);
}

}  // namespace

void Log(std::string_view line) {
  const std::string text = safe(line);
  std::lock_guard lock(g_mu);
  std::string out;
  appendLine(out, prefixNow(), text);
  emitLines(std::move(out));
}

void Log(std::string_view line, std::string_view next) {
  const std::string first = safe(line), second = safe(next);
  std::lock_guard lock(g_mu);
  std::string_view prefix = prefixNow();
  std::string out;
  appendLine(out, prefix, first);
  if (g_sink || g_shown) {
    // The sink takes one line at a time, and below a status line each line is written
    // around it on its own.
    emitLines(std::move(out));
    out.clear();
  }
  appendLine(out, prefix, second);
  emitLines(std::move(out));
}

LogBatch::LogBatch() {
  std::lock_guard lock(g_mu);
  ++g_batching;
}

LogBatch::~LogBatch() {
  std::lock_guard lock(g_mu);
  if (--g_batching == 0) flushBatch();
}

void Logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = Vsprintf(fmt, ap);
  va_end(ap);
  Log(s);
}

void WriteStderr(std::string_view text) {
  const std::string shown = safe(text);
  std::lock_guard lock(g_mu);
  emitAround(shown);
}

void SetStatusLine(std::string_view text) {
  std::lock_guard lock(g_mu);
  g_status = Printable(Redact(text));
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
