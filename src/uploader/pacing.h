#pragma once
// How fast and how often a run may talk to the service: the pause a busy service asks for,
// the run-wide hold after a 429, and the bandwidth cap shared by every upload thread.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"

namespace uploader {

/// The longest pause a service may impose before the next attempt; a longer request is cut to
/// this, so a misconfigured service cannot park a run for hours.
inline constexpr std::chrono::seconds kMaxRetryAfter{120};

/// What a retryable answer said about trying again, carried on the attempt's error.
struct RetryHint {
  long code = 0;
  std::string retryAfter;  // the Retry-After header as sent, "" when none
};

/// The wait a Retry-After value asks for, counted from `now`: a number of seconds or an HTTP
/// date in any of its three forms (a date already past asks for 0). Not capped. nullopt when
/// the value cannot be read, so that the caller falls back to its own pause.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

/// A byte rate such as "10M", "512K/s", "2048" or "1.5G": K, M and G are powers of 1024 (either
/// case), "/s" may follow. "0" and "" mean no cap and give 0. The error says why the text is
/// not a rate (the caller names the option).
base::Result<int64_t> ParseRate(std::string_view text);

/// A token bucket shared by all upload threads of a run: every byte of a request body is
/// taken from it before it is handed to the transport. It holds at most one second's worth,
/// so an idle spell never buys a burst longer than that.
class RateLimiter {
 public:
  explicit RateLimiter(int64_t bytesPerSecond);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  int64_t rate() const { return rate_; }
  /// The most bytes worth taking at once: a small slice of a second, so that threads take
  /// turns finely and a tiny cap does not send one long burst per minute.
  size_t MaxChunk() const { return maxChunk_; }

  /// Takes `n` bytes, waiting while the bucket is in debt. False when `cancel` fired first.
  bool Take(size_t n, const base::Cancel& cancel);

  /// The bookkeeping behind Take, for a clock of the caller's choosing: books `n` bytes at
  /// `now` and returns how long the caller must wait before sending them. Takers are served
  /// in the order they book, each after the bytes booked before it.
  std::chrono::nanoseconds reserve(size_t n, std::chrono::steady_clock::time_point now);

 private:
  const int64_t rate_;
  const size_t maxChunk_;
  std::mutex mu_;
  double tokens_;  // bytes that may go now; negative while takers wait for their turn
  std::optional<std::chrono::steady_clock::time_point> last_;
};

/// One hold for the whole run: after a 429 every upload waits until the service's pause has
/// passed before it starts another attempt, instead of each thread finding out for itself.
class PauseGate {
 public:
  /// No attempt may start until `d` from now; a hold already in force that ends later stays.
  void Hold(std::chrono::milliseconds d);
  /// Returns once no hold is in force (at once when there is none); false when `cancel`
  /// fired first.
  bool Wait(const base::Cancel& cancel) const;

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point until_{};
};

}  // namespace uploader
