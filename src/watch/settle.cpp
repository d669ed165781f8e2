// Holding changed files until they are quiet, and the durations the watch options take.
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "watch/watch.h"

namespace watch {
namespace {

// Modification times come from a clock the kernel reads coarsely (a tick behind at most):
// a file written just now can look this much older than it is.
constexpr int64_t kCoarseNs = 20'000'000;

}  // namespace

bool Below(std::string_view rel, std::string_view dir) {
  return dir.empty() || rel == dir || (rel.size() > dir.size() && rel.starts_with(dir) && rel[dir.size()] == '/');
}

void Settler::hold(Clock::time_point due) {
  if (!next_ || due < *next_) next_ = due;
}

void Settler::recompute() {
  next_.reset();
  for (const auto& [rel, h] : files_) hold(h.due);
  for (const auto& [rel, due] : folders_) hold(due);
  for (const auto& [rel, due] : gone_) hold(due);
}

void Settler::File(const std::string& rel, Clock::time_point now) {
  files_[rel].due = now + settle_;
  hold(now + settle_);
}

void Settler::Folder(const std::string& rel, Clock::time_point now) {
  folders_[rel] = now + settle_;
  hold(now + settle_);
}

void Settler::Gone(const std::string& rel, Clock::time_point now) {
  gone_[rel] = now + settle_;
  hold(now + settle_);
}

void Settler::Forget(const std::string& rel) {
  std::erase_if(files_, [&](const auto& f) { return Below(f.first, rel); });
  std::erase_if(folders_, [&](const auto& f) { return Below(f.first, rel) && !f.first.empty(); });
  // The next due time may now be early: the loop then wakes once for nothing, and Take
  // finds the right one.
}

void Settler::ForgetFile(const std::string& rel) { files_.erase(rel); }

bool Settler::Quiet(int64_t modTimeNs, int64_t realNowNs) const {
  const int64_t settleNs = static_cast<int64_t>(settle_.count()) * 1'000'000;
  return realNowNs - modTimeNs + kCoarseNs >= settleNs;
}

Settler::Settled Settler::Take(Clock::time_point now, int64_t realNowNs, const Look& look) {
  Settled out;
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    out.Folders.push_back(it->first);
    it = folders_.erase(it);
  }
  for (auto it = gone_.begin(); it != gone_.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    if (!look(it->first)) out.Gone.push_back(it->first);
    it = gone_.erase(it);
  }
  for (auto it = files_.begin(); it != files_.end();) {
    held& h = it->second;
    if (h.due > now) {
      ++it;
      continue;
    }
    std::optional<Snapshot> s = look(it->first);
    if (!s) {
      it = files_.erase(it);
      continue;
    }
    // Unchanged since the last look, a settle time ago, or last written long enough ago:
    // either way nothing is writing it. A time in the future (a clock set back, a copy
    // that kept its stamp) settles by the first rule.
    if ((h.seen && *h.seen == *s) || Quiet(s->ModTimeNs, realNowNs)) {
      out.Files.push_back(it->first);
      it = files_.erase(it);
      continue;
    }
    h.seen = s;
    h.due = now + settle_;
    ++it;
  }
  recompute();
  return out;
}

base::Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  const std::string t(base::TrimSpace(text));
  auto bad = [&] {
    return base::Error("invalid duration " + base::Quote(std::string(text)) + " (want a number with ms, s, m or h, e.g. 2s or 5m)");
  };
  if (t.empty()) return bad();
  size_t unitAt = t.find_first_not_of("0123456789.");
  const std::string num = t.substr(0, unitAt);
  const std::string unit = unitAt == std::string::npos ? "s" : t.substr(unitAt);
  if (num.empty() || num.find_first_of("0123456789") == std::string::npos || num.find('.') != num.rfind('.')) return bad();
  double scale = 0;
  if (unit == "ms") {
    scale = 1;
  } else if (unit == "s") {
    scale = 1000;
  } else if (unit == "m") {
    scale = 60'000;
  } else if (unit == "h") {
    scale = 3'600'000;
  } else {
    return bad();
  }
  const double ms = std::strtod(num.c_str(), nullptr) * scale;
  // A year is more than any wait the watch needs, and far from overflowing.
  if (!std::isfinite(ms) || ms > 365.0 * 24 * 3'600'000) return bad();
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(ms)));
}

std::string FormatDuration(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  if (ms < 1000 || ms % 1000 != 0) return std::to_string(ms) + "ms";
  int64_t s = ms / 1000;
  std::string out;
  if (s >= 3600) out += std::to_string(s / 3600) + "h";
  if (s % 3600 >= 60) out += std::to_string(s % 3600 / 60) + "m";
  if (s % 60 != 0 || out.empty()) out += std::to_string(s % 60) + "s";
  return out;
}

}  // namespace watch
