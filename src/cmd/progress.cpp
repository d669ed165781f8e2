#include "cmd/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "cmd/status.h"

namespace cmd {

std::string FormatEta(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  int64_t h = seconds / 3600, m = (seconds / 60) % 60, s = seconds % 60;
  if (h > 0) return base::Sprintf("%" PRId64 ":%02" PRId64 ":%02" PRId64, h, m, s);
  return base::Sprintf("%" PRId64 ":%02" PRId64, m, s);
}

std::string FormatProgressLine(const ProgressState& s, size_t width) {
  int digits = static_cast<int>(std::to_string(s.FilesTotal).size());
  // Most important first: what does not fit is dropped from the end, whole, so a narrow
  // terminal never shows a value cut in two or a line that wraps.
  std::vector<std::string> fields{
      base::Sprintf("%*" PRId64 "/%" PRId64 " files", digits, s.FilesDone, s.FilesTotal),
      base::Sprintf("%" PRId64 " failed", s.Failed),
      base::FormatBytes(s.BytesDone) + "/" + base::FormatBytes(s.BytesTotal),
      base::FormatBytes(static_cast<int64_t>(s.BytesPerSecond)) + "/s",
      std::string("ETA ") + (s.EtaSeconds ? FormatEta(*s.EtaSeconds) : "-:--"),
  };
  // The order on the line: files, bytes, speed, failed, ETA.
  static constexpr size_t kShown[] = {0, 2, 3, 1, 4};
  for (size_t keep = fields.size(); keep > 0; --keep) {
    std::string line = "[";
    for (size_t at : kShown) {
      if (at >= keep) continue;
      line += (line.size() == 1 ? " " : "   ") + fields[at];
    }
    line += " ]";
    if (width == 0 || line.size() <= width) return line;
  }
  return "";
}

void RateMeter::Add(Clock::time_point t, int64_t total) {
  samples_.emplace_back(t, total);
  while (samples_.size() > 2 && t - samples_[1].first >= window_) samples_.pop_front();
}

double RateMeter::PerSecond() const {
  if (samples_.size() < 2) return 0;
  const auto& [t0, v0] = samples_.front();
  const auto& [t1, v1] = samples_.back();
  double secs = std::chrono::duration<double>(t1 - t0).count();
  if (secs < 0.5) return 0;
  double rate = static_cast<double>(v1 - v0) / secs;
  return rate > 0 ? rate : 0;
}

bool ProgressWanted() {
  if (!::isatty(STDERR_FILENO)) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

ProgressLine::Screen ProgressLine::Stderr() {
  Screen s;
  s.Draw = [](const std::string& line) { base::SetStatusLine(line); };
  s.Keep = [] { base::ClearStatusLine(true); };
  s.Clear = [] { base::ClearStatusLine(false); };
  s.Width = [] {
    struct winsize ws {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return size_t{0};
    // Writing into the last column makes some terminals wrap, and a wrapped line can no
    // longer be erased with one carriage return.
    return static_cast<size_t>(ws.ws_col) - 1;
  };
  return s;
}

ProgressLine::ProgressLine(Screen screen, std::chrono::milliseconds period)
    : screen_(std::move(screen)), period_(period), start_(Clock::now()) {}

ProgressLine::~ProgressLine() { stop(); }

void ProgressLine::Queued(int64_t files, int64_t bytes) {
  filesTotal_ = files;
  bytesTotal_ = bytes;
  std::lock_guard lock(mu_);
  start_ = Clock::now();
  bytesMeter_.Add(start_, 0);
  filesMeter_.Add(start_, 0);
  if (ticker_.joinable() || files == 0 || period_.count() == 0) return;
  // Without a thread there is only the final line; the uploads go on either way.
  try {
    ticker_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
  }
}

void ProgressLine::Sent(int64_t delta) { bytesInFlight_ += delta; }

void ProgressLine::Finished(const syncer::FileOutcome& e) {
  bytesFinished_ += e.Bytes;
  if (e.Err) ++failed_;
  if (++filesDone_ == filesTotal_) UploadsEnded();
}

void ProgressLine::UploadsEnded() {
  stop();
  std::lock_guard lock(mu_);
  if (ended_ || filesTotal_ == 0) return;
  ended_ = true;
  draw();
  if (screen_.Keep) screen_.Keep();
}

ProgressState ProgressLine::State(Clock::time_point now) {
  ProgressState s;
  s.FilesTotal = filesTotal_;
  s.BytesTotal = bytesTotal_;
  s.FilesDone = filesDone_;
  s.Failed = failed_;
  s.BytesDone = std::clamp<int64_t>(bytesFinished_ + bytesInFlight_, 0, s.BytesTotal);
  bytesMeter_.Add(now, s.BytesDone);
  filesMeter_.Add(now, s.FilesDone);
  s.BytesPerSecond = bytesMeter_.PerSecond();
  if (s.FilesDone >= s.FilesTotal) {
    s.EtaSeconds = 0;
    double secs = std::chrono::duration<double>(now - start_).count();
    if (secs > 0) s.BytesPerSecond = static_cast<double>(s.BytesDone) / secs;  // the whole run's average
  } else if (s.BytesDone < s.BytesTotal && s.BytesPerSecond > 0) {
    s.EtaSeconds = static_cast<int64_t>(static_cast<double>(s.BytesTotal - s.BytesDone) / s.BytesPerSecond + 0.5);
  } else if (double fps = filesMeter_.PerSecond(); fps > 0) {
    // Nothing left to send but files not yet answered, or only empty files: count files.
    s.EtaSeconds = static_cast<int64_t>(static_cast<double>(s.FilesTotal - s.FilesDone) / fps + 0.5);
  }
  return s;
}

void ProgressLine::draw() {
  ProgressState s = State(Clock::now());
  screen_.Draw(FormatProgressLine(s, screen_.Width ? screen_.Width() : 0));
}

void ProgressLine::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    draw();
    cv_.wait_for(lock, period_, [this] { return stopping_; });
  }
}

void ProgressLine::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (ticker_.joinable() && ticker_.get_id() != std::this_thread::get_id()) ticker_.join();
}

std::string FormatWatchLine(const WatchLineState& s, size_t width) {
  const std::string fields[] = {
      base::Sprintf("watching %" PRId64 " folders", s.Folders),
      base::Sprintf("%" PRId64 " pending", s.Pending),
      base::Sprintf("%" PRId64 " uploading", s.Uploading),
      base::Sprintf("%" PRId64 " uploaded", s.Uploaded),
      base::Sprintf("%" PRId64 " failed", s.Failed),
  };
  for (size_t keep = std::size(fields); keep > 0; --keep) {
    std::string line = "[";
    for (size_t i = 0; i < keep; ++i) line += (i == 0 ? " " : "   ") + fields[i];
    line += " ]";
    if (width == 0 || line.size() <= width) return line;
  }
  return "";
}

void WatchLine::counts(const syncer::WatchState& e) {
  std::lock_guard lock(mu_);
  s_.Folders = e.Folders;
  s_.Pending = e.Pending;
  active_ = true;
  draw(true);
}

void WatchLine::Starting(const std::string&, int64_t) {
  std::lock_guard lock(mu_);
  ++s_.Uploading;
  draw(false);
}

void WatchLine::Finished(const syncer::FileOutcome& e) {
  std::lock_guard lock(mu_);
  --s_.Uploading;
  ++(e.Err ? s_.Failed : s_.Uploaded);
  // The last upload of a batch is always drawn: the line must not stay on a stale count.
  draw(s_.Uploading == 0);
}

void WatchLine::Problem(const syncer::FileProblem& e) {
  if (e.What != syncer::FileProblem::Kind::UploadLost) return;
  std::lock_guard lock(mu_);
  --s_.Uploaded;
  ++s_.Failed;
  draw(true);
}

void WatchLine::Summary(const syncer::SyncSummary&) {
  // The summary says what the line said, for the whole run.
  std::lock_guard lock(mu_);
  if (active_ && screen_.Clear) screen_.Clear();
  active_ = false;
}

void WatchLine::draw(bool always) {
  if (!active_) return;
  // Several uploads ending together would redraw the line for each: four times a second is
  // as much as anyone reads.
  const auto now = std::chrono::steady_clock::now();
  if (!always && now - drawn_ < std::chrono::milliseconds(250)) return;
  drawn_ = now;
  screen_.Draw(FormatWatchLine(s_, screen_.Width ? screen_.Width() : 0));
}

}  // namespace cmd
