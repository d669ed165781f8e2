#include "uploader/pacing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "base/strings.h"

namespace uploader {
namespace {

using std::chrono::seconds;

// Far beyond any cap, and small enough that no later arithmetic on it overflows.
constexpr int64_t kSaturatedSeconds = int64_t{1} << 40;

// Reads the text as a run of up to `maxDigits` digits (all of it); -1 when it is not one.
int digits(std::string_view s, size_t minDigits, size_t maxDigits) {
  if (s.size() < minDigits || s.size() > maxDigits) return -1;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

int monthIndex(std::string_view s) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == s) return static_cast<int>(i);
  }
  return -1;
}

bool isDayName(std::string_view s, bool full) {
  static constexpr std::array<std::string_view, 7> kDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                             "Friday", "Saturday", "Sunday"};
  for (std::string_view d : kDays) {
    if (full ? s == d : s == d.substr(0, 3)) return true;
  }
  return false;
}

// "08:49:37" into *tm.
bool clock(std::string_view s, std::tm* tm) {
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
  tm->tm_hour = digits(s.substr(0, 2), 2, 2);
  tm->tm_min = digits(s.substr(3, 2), 2, 2);
  tm->tm_sec = digits(s.substr(6, 2), 2, 2);
  // 60 is a leap second, which the caller turns into the start of the next minute.
  return tm->tm_hour >= 0 && tm->tm_hour <= 23 && tm->tm_min >= 0 && tm->tm_min <= 59 && tm->tm_sec >= 0 &&
         tm->tm_sec <= 60;
}

// Splits on single blanks; "" where two blanks meet (the asctime form pads its day that way).
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t sp = s.find(' ', start);
    out.push_back(s.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) return out;
    start = sp + 1;
  }
}

// The three date forms HTTP allows, all in GMT:
//   Sun, 06 Nov 1994 08:49:37 GMT    (the one services send)
//   Sunday, 06-Nov-94 08:49:37 GMT   (obsolete, two-digit year)
//   Sun Nov  6 08:49:37 1994         (C's asctime)
std::optional<std::time_t> parseHTTPDate(std::string_view s, int currentYear) {
  std::tm tm{};
  std::vector<std::string_view> f = fields(s);
  if (f.size() == 6 && f[0].size() == 4 && f[0].back() == ',' && isDayName(f[0].substr(0, 3), false) &&
      f[5] == "GMT") {
    tm.tm_mday = digits(f[1], 2, 2);
    tm.tm_mon = monthIndex(f[2]);
    tm.tm_year = digits(f[3], 4, 4);
    if (!clock(f[4], &tm)) return std::nullopt;
  } else if (f.size() == 4 && f[0].size() > 1 && f[0].back() == ',' &&
             isDayName(f[0].substr(0, f[0].size() - 1), true) && f[3] == "GMT") {
    std::string_view d = f[1];
    if (d.size() != 9 || d[2] != '-' || d[6] != '-') return std::nullopt;
    tm.tm_mday = digits(d.substr(0, 2), 2, 2);
    tm.tm_mon = monthIndex(d.substr(3, 3));
    int yy = digits(d.substr(7, 2), 2, 2);
    if (yy < 0) return std::nullopt;
    // A two-digit year is the latest one with those digits that is not more than 50 years ahead.
    int year = currentYear / 100 * 100 + yy;
    if (year > currentYear + 50) year -= 100;
    tm.tm_year = year;
    if (!clock(f[2], &tm)) return std::nullopt;
  } else if ((f.size() == 5 || (f.size() == 6 && f[2].empty())) && isDayName(f[0], false)) {
    // The day is padded with a blank when it has one digit: "Nov  6".
    size_t i = f.size() == 6 ? 3 : 2;
    tm.tm_mon = monthIndex(f[1]);
    tm.tm_mday = f.size() == 6 ? digits(f[i], 1, 1) : digits(f[i], 2, 2);
    if (!clock(f[i + 1], &tm)) return std::nullopt;
    tm.tm_year = digits(f[i + 2], 4, 4);
  } else {
    return std::nullopt;
  }
  if (tm.tm_mon < 0 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_year < 1900) return std::nullopt;
  // 23:59:60 names the second after 23:59:59; timegm would roll it over all the same, but
  // the check below wants the fields as given.
  const bool leap = tm.tm_sec == 60;
  if (leap) tm.tm_sec = 59;
  const int mday = tm.tm_mday, mon = tm.tm_mon;
  tm.tm_year -= 1900;
  std::time_t t = ::timegm(&tm);
  // timegm rolls "Feb 30" over into March; such a text is not a date.
  if (t == static_cast<std::time_t>(-1) || tm.tm_mday != mday || tm.tm_mon != mon) return std::nullopt;
  return leap ? t + 1 : t;
}

}  // namespace

std::optional<seconds> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  std::string_view v = base::TrimSpace(value);
  if (v.empty()) return std::nullopt;
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t n = 0;
    for (char c : v) {
      n = n * 10 + (c - '0');
      if (n >= kSaturatedSeconds) return seconds(kSaturatedSeconds);
    }
    return seconds(n);
  }
  std::time_t nowT = std::chrono::system_clock::to_time_t(now);
  std::tm nowTm{};
  ::gmtime_r(&nowT, &nowTm);
  auto when = parseHTTPDate(v, nowTm.tm_year + 1900);
  if (!when) return std::nullopt;
  // In milliseconds of time_t arithmetic: a date centuries ahead is past what the clock's own
  // nanosecond count can hold.
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const int64_t aheadMs = static_cast<int64_t>(*when) * 1000 - nowMs;
  if (aheadMs <= 0) return seconds(0);
  // Rounded up: the service named the second from which it wants to hear from us again.
  return seconds(std::min((aheadMs + 999) / 1000, kSaturatedSeconds));
}

base::Result<int64_t> ParseRate(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return int64_t{0};
  if (base::HasSuffix(s, "/s")) s.remove_suffix(2);
  int64_t unit = 1;
  if (!s.empty()) {
    switch (s.back()) {
      case 'K': case 'k': unit = int64_t{1} << 10; break;
      case 'M': case 'm': unit = int64_t{1} << 20; break;
      case 'G': case 'g': unit = int64_t{1} << 30; break;
      default: break;
    }
    if (unit != 1) s.remove_suffix(1);
  }
  // Digits, optionally with a fraction: "1.5M" is a fair thing to ask for.
  size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  auto allDigits = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if ((whole.empty() && frac.empty()) || !allDigits(whole) || !allDigits(frac) ||
      (dot != std::string_view::npos && frac.empty())) {
    return base::Error("want bytes per second as a number with an optional K, M or G suffix, such as 512K or 10M");
  }
  if (whole.size() > 18) return base::Error("too large");
  long double value = 0;
  for (char c : whole) value = value * 10 + (c - '0');
  long double scale = 0.1L;
  for (char c : frac) {
    value += (c - '0') * scale;
    scale /= 10;
  }
  value *= static_cast<long double>(unit);
  if (value >= static_cast<long double>(std::numeric_limits<int64_t>::max() / 2)) return base::Error("too large");
  auto bytes = static_cast<int64_t>(value);
  if (bytes == 0 && value > 0) return base::Error("less than one byte per second");
  return bytes;
}

RateLimiter::RateLimiter(int64_t bytesPerSecond)
    : rate_(std::max<int64_t>(bytesPerSecond, 1)),
      // A fiftieth of a second's worth, within sensible bounds.
      maxChunk_(static_cast<size_t>(std::clamp<int64_t>(rate_ / 50, 1, 256 * 1024))),
      tokens_(static_cast<double>(rate_)) {}

std::chrono::nanoseconds RateLimiter::reserve(size_t n, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  const double burst = static_cast<double>(rate_);
  if (last_ && now > *last_) {
    double elapsed = std::chrono::duration<double>(now - *last_).count();
    tokens_ = std::min(burst, tokens_ + elapsed * static_cast<double>(rate_));
  }
  if (!last_ || now > *last_) last_ = now;
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(-tokens_ / static_cast<double>(rate_) * 1e9)));
}

bool RateLimiter::Take(size_t n, const base::Cancel& cancel) {
  auto wait = reserve(n, std::chrono::steady_clock::now());
  // Sleeps are whole milliseconds; a shorter debt stays booked and the next taker pays it.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(wait);
  if (ms.count() > 0) return cancel.SleepFor(ms);
  return !cancel.Fired();
}

void PauseGate::Hold(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  std::lock_guard lock(mu_);
  until_ = std::max(until_, until);
}

bool PauseGate::Wait(const base::Cancel& cancel) const {
  while (true) {
    std::chrono::steady_clock::time_point until;
    {
      std::lock_guard lock(mu_);
      until = until_;
    }
    auto now = std::chrono::steady_clock::now();
    if (until <= now) return !cancel.Fired();
    // Another hold may have moved the end while this one slept: look again after waking.
    if (!cancel.SleepFor(std::chrono::ceil<std::chrono::milliseconds>(until - now))) return false;
  }
}

}  // namespace uploader
