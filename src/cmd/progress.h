#pragma once
// The live progress line of a sync at a terminal.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "syncer/events.h"

namespace cmd {

/// What the progress line shows at one moment.
struct ProgressState {
  int64_t FilesDone = 0, FilesTotal = 0;
  int64_t BytesDone = 0, BytesTotal = 0;
  int64_t Failed = 0;
  double BytesPerSecond = 0;
  std::optional<int64_t> EtaSeconds;  // nothing while unknown
};

/// "[  1234/10000 files   56.7 MB/120.3 MB   12.3 MB/s   3 failed   ETA 0:05 ]". The done
/// count is padded to the width of the total so the line keeps its layout; an unknown ETA
/// shows "-:--". Where the line would be wider than `width` columns (0: no limit), whole
/// fields are left out, the least important first: ETA, speed, bytes, failures; nothing at
/// all when even the file count does not fit.
std::string FormatProgressLine(const ProgressState& s, size_t width);

/// A time left as "0:05", "12:34" or "1:02:03".
std::string FormatEta(int64_t seconds);

/// The speed of a growing count over the last few seconds.
class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateMeter(std::chrono::milliseconds window = std::chrono::seconds(10)) : window_(window) {}
  void Add(Clock::time_point t, int64_t total);
  /// Units per second over the samples kept; 0 until they span at least half a second.
  double PerSecond() const;

 private:
  std::chrono::milliseconds window_;
  std::deque<std::pair<Clock::time_point, int64_t>> samples_;
};

/// True when a progress line may be drawn: standard error is a terminal whose TERM is set
/// and not "dumb".
bool ProgressWanted();

/// Keeps the progress line below the log during the uploads: redrawn by its own thread at
/// most four times a second while files are being sent, drawn once more when the last file
/// has ended, and then left on screen as an ordinary line.
class ProgressLine final : public syncer::SyncObserver {
 public:
  using Clock = std::chrono::steady_clock;

  /// Where the line goes.
  struct Screen {
    std::function<void(const std::string&)> Draw;  // shows a new state of the line
    std::function<void()> Keep;                     // leaves the last state on screen for good
    std::function<size_t()> Width;                  // the terminal's columns (0: unknown)
    std::function<void()> Clear;                    // takes the line away
  };
  /// The terminal on standard error, through the log's status line.
  static Screen Stderr();

  /// `period` 0 draws only the final line (for tests, which then call State themselves).
  explicit ProgressLine(Screen screen, std::chrono::milliseconds period = std::chrono::milliseconds(250));
  ~ProgressLine() override;

  void Queued(int64_t files, int64_t bytes) override;
  void Sent(int64_t delta) override;
  void Finished(const syncer::FileOutcome& e) override;
  void Problem(const syncer::FileProblem& e) override {
    if (e.What == syncer::FileProblem::Kind::UploadLost) ++failed_;
  }
  void UploadsEnded() override;

  /// The state as it would be drawn at `now`.
  ProgressState State(Clock::time_point now);

 private:
  void run();
  void draw();
  void stop();

  Screen screen_;
  std::chrono::milliseconds period_;
  Clock::time_point start_;

  std::atomic<int64_t> filesTotal_{0}, bytesTotal_{0};
  std::atomic<int64_t> filesDone_{0}, failed_{0};
  std::atomic<int64_t> bytesFinished_{0};  // sizes of the files that have ended
  std::atomic<int64_t> bytesInFlight_{0};  // bytes sent by the attempts under way

  std::mutex mu_;  // the meters, the drawing and the thread's state
  std::condition_variable cv_;
  RateMeter bytesMeter_, filesMeter_;
  bool stopping_ = false, ended_ = false;
  std::thread ticker_;
};

/// What the line of a watch shows: "[ watching 12 folders   3 pending   1 uploading   45
/// uploaded   0 failed ]", whole fields dropped from the end where the terminal is narrower.
struct WatchLineState {
  int64_t Folders = 0, Pending = 0, Uploading = 0, Uploaded = 0, Failed = 0;
};
std::string FormatWatchLine(const WatchLineState& s, size_t width);

/// The progress line of a watch, drawn when something changes and never on a timer: an idle
/// watch does not wake for it. Bytes of a file going out are not shown; the counts are.
class WatchLine final : public syncer::SyncObserver {
 public:
  explicit WatchLine(ProgressLine::Screen screen) : screen_(std::move(screen)) {}
  void Watching(const syncer::WatchState& e) override { counts(e); }
  void WatchCounts(const syncer::WatchState& e) override { counts(e); }
  void Starting(const std::string& path, int64_t bytes) override;
  void Finished(const syncer::FileOutcome& e) override;
  void Problem(const syncer::FileProblem& e) override;
  void Summary(const syncer::SyncSummary& e) override;

 private:
  void counts(const syncer::WatchState& e);
  void draw(bool always);

  ProgressLine::Screen screen_;
  std::mutex mu_;
  WatchLineState s_;
  std::chrono::steady_clock::time_point drawn_{};
  bool active_ = false;  // drawn since the watch began
};

}  // namespace cmd
