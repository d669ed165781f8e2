#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "http/client.h"
#include "http/url.h"
#include "uploader/pacing.h"

namespace uploader {

/// An answer that no further attempt can cure (4xx except 408 and 429), carried as the payload
/// of an error whose text is "upload rejected with status <StatusCode>: <Body>".
struct PermanentError {
  int StatusCode;
  std::string Body;
};

/// The error carrying a PermanentError.
base::Error NewPermanentError(int statusCode, std::string body);

/// True when `e` or any cause in its chain carries a PermanentError.
bool isPermanent(const base::Error& e);
/// Every failure that is not permanent is worth another attempt.
bool retryable(const base::Error& e);
/// True when `e` is the service's refusal of the access token (401, or a 403 whose answer
/// speaks of the token): no upload of the run can succeed with it.
bool TokenRefused(const base::Error& e);

/// Carried by the error of an upload that could not be written down in the cache: no later
/// upload of the run would be either.
struct CacheFailure {};
/// True when `e` or a cause in its chain carries a CacheFailure.
bool IsCacheFailure(const base::Error& e);

/// The headers of every request to the upload endpoint: the body's type, the token (none
/// when empty) and who is asking.
std::vector<std::string> RequestHeaders(const std::string& token, const std::string& contentType);

/// Attempts per file, and the pause before attempt n is (n - 1) pause units.
inline constexpr int kMaxAttempts = 3;

/// What a caller may follow of one UploadFile call.
struct Progress {
  /// Called on the uploading thread with the bytes of the file sent so far by the current
  /// attempt; the count starts again from 0 with each attempt and each resend of the body.
  std::function<void(int64_t)> Sent;
  /// Called on the uploading thread when a failed attempt is followed by another after a
  /// pause of `wait`: `attempt` is the one that failed, `asked` what the service asked for
  /// (Retry-After, capped at kMaxRetryAfter; nothing when it did not), `firstAsk` true the
  /// first time the service asked for this file.
  std::function<void(int attempt, std::chrono::milliseconds wait, std::optional<std::chrono::seconds> asked,
                     bool firstAsk)>
      Retrying;
  /// Called on the uploading thread when the next attempt replaces a copy that an earlier
  /// send of this file may have stored without an answer.
  std::function<void()> Replacing;
  /// Set by UploadFile: the attempts it started.
  int Attempts = 0;
};

/// How long an upload may wait, in one place: 60 s to connect, 60 s without a byte moving
/// while the file goes out, 60 s for the answer once it is out. A transfer that keeps moving
/// is never cut, however long it takes.
http::Limits UploadLimits();

/// What the last error of a row says when an upload was cut off by an interruption before
/// its answer: the service may or may not hold the file.
inline constexpr const char* kInterrupted = "interrupted";

/// What one attempt learnt that decides how the next one goes.
struct AttemptNotes {
  /// In: the service may hold a copy from before this attempt (an earlier attempt or run).
  bool storedBefore = false;
  /// In and out: a mark that the file may be stored is on disk, so the attempt's UPLOADING
  /// need not wait for its commit. A failure recorded as settled takes it back.
  bool markHeld = false;
  /// The service may have stored the file from this attempt without the tool counting it: the
  /// body went out whole but no answer came, the transport sent it twice, or a success was
  /// not counted (cut short, torn, or not recorded).
  bool maybeStored = false;
};

/// Where the steps of each upload are written down (the cache, in a sync run). Every call
/// names the file by its absolute path and gives the size and modification time (whole
/// seconds, and in nanoseconds where known) that the open file had.
class Recorder {
 public:
  virtual ~Recorder() = default;
  /// The file's body is about to go out, so the service may hold it from now on; an error
  /// stops the attempt before it does. `durable`: return only once that is on disk (false
  /// when a mark made earlier already says so).
  virtual base::Result<void> Uploading(const std::string& abs, int64_t mtime, int64_t size, int64_t mtimeNs,
                                       bool durable) = 0;
  /// The service took the whole file. `racy`: it was read so soon after its last change that a
  /// rewrite within the same tick of the file system's clock would not show in its time.
  virtual base::Result<void> Uploaded(const std::string& abs, const std::string& rel, int64_t mtime, int64_t size,
                                      int64_t mtimeNs, bool racy) = 0;
  /// The attempt failed for the reason `text`. `maybeStored`: the service may still hold a
  /// copy from this or an earlier attempt.
  virtual base::Result<void> Failed(const std::string& abs, int64_t mtime, int64_t size, const std::string& text,
                                    bool maybeStored) = 0;
  /// The attempt was cut off by an interruption before its answer: the file is to be sent
  /// again, and may already be stored.
  virtual base::Result<void> Interrupted(const std::string& abs, int64_t mtime, int64_t size, int64_t mtimeNs) = 0;
};

/// Uploads files to one endpoint for one domain, telling its Recorder of each attempt.
/// After SetOverwrite it is only read, so any number of threads may call UploadFile at once;
/// each attempt borrows a transport (and its open connection) from a small pool.
class Uploader {
 public:
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  /// Sends overwrite=true with every upload; call before the first upload.
  void SetOverwrite(bool on);
  /// Caps the bytes per second of all uploads together (0: no cap); call before the first upload.
  void SetRateLimit(int64_t bytesPerSecond);

  /// The URL to post the file with this alias to: the endpoint with its query decoded,
  /// domain_name, alias (and overwrite) set, and encoded again in name order.
  std::string requestURL(const std::string& alias) const;

  /// Uploads one file with up to kMaxAttempts attempts, pausing 1 s and 2 s (plus up to a
  /// quarter of that at random) between them, or as long as the service's Retry-After asks
  /// (at most kMaxRetryAfter). After a 429 no upload of this Uploader starts an attempt
  /// until that pause is over.
  /// A permanent failure is returned unchanged, a cancellation as base::Cancel::Err(), and
  /// the last failure as "gave up after 3 attempts: <error>". `maybeStored` says that an
  /// earlier run may have stored the file without learning it (it was killed or interrupted
  /// while sending it): a conflict answer then means that copy, and the file is sent once
  /// more with overwrite, as after such an attempt of this call.
  /// `markHeld`: a mark made ahead says on disk that the file may be stored, so the first
  /// attempt need not wait for its own.
  /// A failure to record UPLOADING ends the call at once with an error carrying CacheFailure.
  base::Result<void> UploadFile(const base::Cancel& cancel, const std::string& abs, const std::string& rel,
                                int64_t size, Progress* progress = nullptr, bool maybeStored = false,
                                bool markHeld = false);

  /// One attempt: opens the file, records UPLOADING, streams it in one POST, and records
  /// UPLOADED or FAILED (PENDING with kInterrupted when cancelled while sending). Never
  /// retries and never logs.
  base::Result<void> uploadOnce(const base::Cancel& cancel, const std::string& abs, const std::string& rel,
                                int64_t size, const std::function<void(int64_t)>* sent = nullptr);

  /// Records the failure; when even that fails, writes one warning line to stderr.
  void markFailed(const std::string& abs, int64_t mtime, int64_t size, const std::string& text,
                  bool maybeStored = false);

  /// Test hook: the pause unit between attempts (one second by default).
  void setPauseUnit(std::chrono::milliseconds unit) { pauseUnit_ = unit; }
  /// Test hook: runs in each attempt once the file is open and checked, before its first byte
  /// is read (the path is the absolute path).
  void setBeforeReadHook(std::function<void(const std::string&)> hook) { beforeRead_ = std::move(hook); }

 private:
  friend std::unique_ptr<Uploader> NewUploader(const std::string&, const std::string&, const std::string&,
                                               Recorder*, http::TransportFactory);
  Uploader(http::URL url, std::string domain, std::string token, Recorder* rec, http::TransportFactory transports);

  base::Result<void> attempt(const base::Cancel& cancel, const std::string& abs, const std::string& rel, int64_t size,
                             bool overwrite, AttemptNotes& notes, const std::function<void(int64_t)>* sent);
  std::string requestURL(const std::string& alias, bool overwrite) const;

  /// The pause before the attempt after `attempt`, which failed with `e`; tells `progress`
  /// of it when another attempt follows (`told`: the service asked for a pause before, for
  /// this file), and holds every upload after a 429 (after the last attempt too).
  std::chrono::milliseconds pauseAfter(const base::Error& e, int attempt, Progress* progress, bool& told);

  std::unique_ptr<http::Transport> takeTransport();
  void giveBack(std::unique_ptr<http::Transport> t);

  http::TransportFactory transports_;  // makes each transport of the pool
  Recorder* recorder_;                 // not owned
  http::URL uploadURL_;
  std::string domain_;
  std::string accessToken_;
  bool overwrite_ = false;
  std::chrono::milliseconds pauseUnit_{1000};
  std::unique_ptr<RateLimiter> limiter_;  // null: no cap
  PauseGate gate_;                        // shared by every upload, for 429 answers
  std::function<void(const std::string&)> beforeRead_;

  std::mutex poolMu_;
  std::vector<std::unique_ptr<http::Transport>> idle_;  // transports not in use, most recent last
};

/// Builds an Uploader for the endpoint `url` whose exchanges go through transports made by
/// `transports`; a text that does not parse as a URL at all is replaced by the built-in
/// default endpoint. `rec` is borrowed and must outlive the Uploader.
std::unique_ptr<Uploader> NewUploader(const std::string& url, const std::string& domain, const std::string& token,
                                      Recorder* rec, http::TransportFactory transports);
/// The same over HTTP clients with these limits.
std::unique_ptr<Uploader> NewUploaderWithURL(const std::string& url, const std::string& domain,
                                             const std::string& token, Recorder* rec, http::Limits limits);
/// The same with one limit for each whole exchange instead.
std::unique_ptr<Uploader> NewUploaderWithURL(const std::string& url, const std::string& domain,
                                             const std::string& token, Recorder* rec,
                                             std::chrono::milliseconds timeout);

}  // namespace uploader
