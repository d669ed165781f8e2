#pragma once
// Process-wide state a test changes for its own length only: an environment variable, and
// the log's destination.
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace testsupport {

/// Sets (or, with nullopt, removes) an environment variable, and puts back what it held
/// when the object goes.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

/// Collects what the log writes (log lines and bare warnings, one string each) while alive,
/// from any thread.
class LogCapture {
 public:
  LogCapture() {
    base::SetLogSink([this](std::string_view s) {
      std::lock_guard l(mu_);
      lines_.emplace_back(s);
    });
  }
  ~LogCapture() { base::SetLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  /// Lines that hold `text`.
  std::vector<std::string> with(const std::string& text) {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (auto& line : lines_) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
