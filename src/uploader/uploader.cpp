#include "uploader/uploader.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <random>

#include "base/buildinfo.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/sys.h"

namespace uploader {
namespace {

constexpr size_t kFailureBodyLimit = 4096;
// A failing answer's body beyond this is not worth draining to keep the connection.
constexpr size_t kDrainLimit = 1 << 20;
// How long after a file's modification time a rewrite may still leave that time as it was:
// the tick of the clock that stamps files (a few milliseconds where the nanoseconds are kept,
// two seconds on file systems that keep whole seconds or less), with room to spare.
constexpr int64_t kFineTick = 20'000'000;
constexpr int64_t kCoarseTick = 2'000'000'000;
constexpr const char* kConflictHint = " (the file already exists on the server; re-run with --overwrite to replace it)";

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

// 60 lower-case hex digits from 30 random bytes.
base::Result<std::string> newBoundary() {
  unsigned char raw[30];
  if (RAND_bytes(raw, sizeof raw) != 1) return base::Error("random source failed");
  return base::Hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

// A quoted-string value of a part header: the escaping browsers use for file names.
std::string escapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A file that did not give the bytes its size promised when it was opened: it changed while
// it was read. `got` counts what it gave (for a file that grew: its size when that was seen).
struct TornRead {
  int64_t expected, got;
};

// The request body of one attempt, produced on demand: the part's head, the file's bytes
// read straight into the transport's buffer (so memory does not grow with the file), and the
// closing boundary. The byte count is posted once the file's end has been met.
class MultipartBody {
 public:
  /// With a `limiter`, every piece waits for its bytes there (and gives up when `cancel` fires).
  /// The body holds exactly `size` bytes of the file, the size it had when opened: the
  /// length is declared before the body goes out.
  MultipartBody(int fd, std::string abs, int64_t size, const std::string& boundary,
                const std::function<void(int64_t)>* onSent, RateLimiter* limiter, const base::Cancel& cancel)
      : fd_(fd), abs_(std::move(abs)), size_(size), onSent_(onSent), limiter_(limiter), cancel_(cancel) {
    head_ = "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"" +
            escapeQuotes(base::BaseName(abs_)) + "\"\r\n" + "Content-Type: application/octet-stream\r\n\r\n";
    tail_ = "\r\n--" + boundary + "--\r\n";
  }

  // Fills as much of the buffer as it can: every call becomes one chunk on the wire, so a small
  // file goes out as a single chunk (head, content and closing boundary) instead of four.
  base::Result<size_t> read(char* buf, size_t len) {
    if (limiter_) len = std::min(len, limiter_->MaxChunk());
    size_t n = 0;
    if (headPos_ < head_.size()) n += copyFrom(head_, &headPos_, buf, len);
    while (!posted_ && n < len) {
      // Up to the promised size, then one byte more to learn that the file ends there.
      char probe;
      const bool atSize = sent_ == size_;
      char* into = atSize ? &probe : buf + n;
      size_t room = atSize ? 1 : static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len - n), size_ - sent_));
      ssize_t got;
      do {
        got = ::read(fd_, into, room);
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        base::Error cause = base::ErrnoError("read " + abs_, errno);
        return base::Error("failed to read file content: " + cause.text(), cause);
      }
      if (got == 0 && sent_ < size_) return torn(sent_);
      if (got > 0 && atSize) {
        struct stat now {};
        int64_t grown = ::fstat(fd_, &now) == 0 && now.st_size > size_ ? now.st_size : size_ + 1;
        return torn(grown);
      }
      if (got == 0) {
        posted_ = sent_;
        break;
      }
      sent_ += got;
      n += static_cast<size_t>(got);
    }
    if (onSent_ && *onSent_) (*onSent_)(sent_);
    if (posted_) n += copyFrom(tail_, &tailPos_, buf + n, len - n);
    if (limiter_ && n > 0 && !limiter_->Take(n, cancel_)) return base::Cancel::Err();
    return n;
  }

  // Starts over from the first byte: the transport resends the body on a fresh connection.
  bool rewind() {
    if (::lseek(fd_, 0, SEEK_SET) != 0) return false;
    ++rewinds_;
    headPos_ = tailPos_ = 0;
    sent_ = 0;
    posted_.reset();
    if (onSent_ && *onSent_) (*onSent_)(0);
    return true;
  }

  /// The whole body's length for a file of `size` bytes.
  int64_t length(int64_t size) const { return static_cast<int64_t>(head_.size() + tail_.size()) + size; }

  /// The file bytes sent, once the end of the file was met; nullopt before.
  std::optional<int64_t> posted() const { return posted_; }
  /// The file bytes handed over so far.
  int64_t sent() const { return sent_; }
  /// How often the transport started the body over.
  int rewinds() const { return rewinds_; }

 private:
  base::Error torn(int64_t got) const {
    std::string text = base::Sprintf("size mismatch: expected %lld, sent %lld", static_cast<long long>(size_),
                                     static_cast<long long>(got));
    return base::Error::WithPayload(text, TornRead{size_, got});
  }

  static size_t copyFrom(const std::string& s, size_t* pos, char* buf, size_t len) {
    size_t n = std::min(len, s.size() - *pos);
    s.copy(buf, n, *pos);
    *pos += n;
    return n;
  }

  int fd_;
  std::string abs_;
  int64_t size_;
  const std::function<void(int64_t)>* onSent_;  // may be null
  RateLimiter* limiter_;
  const base::Cancel& cancel_;
  std::string head_, tail_;
  size_t headPos_ = 0, tailPos_ = 0;
  int64_t sent_ = 0;
  int rewinds_ = 0;
  std::optional<int64_t> posted_;
};

// Keeps the first bytes of an answer's body and drains a bounded amount more, so a small
// answer leaves the connection reusable and a huge one is cut off.
struct AnswerBody {
  std::string kept;
  size_t seen = 0;
  bool take(const char* d, size_t n) {
    if (kept.size() < kFailureBodyLimit) kept.append(d, std::min(n, kFailureBodyLimit - kept.size()));
    seen += n;
    return seen <= kDrainLimit;
  }
};

}  // namespace

base::Error NewPermanentError(int statusCode, std::string body) {
  std::string text = base::Sprintf("upload rejected with status %d: %s", statusCode, body.c_str());
  return base::Error::WithPayload(std::move(text), PermanentError{statusCode, std::move(body)});
}

bool isPermanent(const base::Error& e) { return e.As<PermanentError>() != nullptr; }

bool retryable(const base::Error& e) { return !isPermanent(e); }

bool TokenRefused(const base::Error& e) {
  const auto* perm = e.As<PermanentError>();
  if (perm == nullptr) return false;
  if (perm->StatusCode == 401) return true;
  return perm->StatusCode == 403 && base::ToLowerASCII(perm->Body).find("token") != std::string::npos;
}

bool IsCacheFailure(const base::Error& e) { return e.As<CacheFailure>() != nullptr; }

std::vector<std::string> RequestHeaders(const std::string& token, const std::string& contentType) {
  std::vector<std::string> h{"Content-Type: " + contentType};
  if (!token.empty()) h.push_back("Authorization: Token " + token);
  h.push_back(base::Sprintf("User-Agent: Kelvane-Cli (%s)", base::kVersion));
  return h;
}

http::Limits UploadLimits() {
  using std::chrono::seconds;
  return http::Limits{.total = {}, .connect = seconds(60), .stall = seconds(60), .answer = seconds(60)};
}

Uploader::Uploader(http::URL url, std::string domain, std::string token, Recorder* rec,
                   http::TransportFactory transports)
    : transports_(std::move(transports)), recorder_(rec), uploadURL_(std::move(url)), domain_(std::move(domain)),
      accessToken_(std::move(token)) {}

Uploader::~Uploader() = default;

std::unique_ptr<Uploader> NewUploader(const std::string& url, const std::string& domain, const std::string& token,
                                      Recorder* rec, http::TransportFactory transports) {
  auto parsed = http::ParseURL(url);
  if (!parsed) parsed = http::ParseURL(base::kDefaultUploadURL);
  return std::unique_ptr<Uploader>(
      new Uploader(parsed ? *parsed : http::URL{}, domain, token, rec, std::move(transports)));
}

std::unique_ptr<Uploader> NewUploaderWithURL(const std::string& url, const std::string& domain,
                                             const std::string& token, Recorder* rec, http::Limits limits) {
  return NewUploader(url, domain, token, rec, [limits] { return std::make_unique<http::Client>(limits); });
}

std::unique_ptr<Uploader> NewUploaderWithURL(const std::string& url, const std::string& domain,
                                             const std::string& token, Recorder* rec,
                                             std::chrono::milliseconds timeout) {
  return NewUploaderWithURL(url, domain, token, rec, http::Limits{.total = timeout});
}

void Uploader::SetOverwrite(bool on) { overwrite_ = on; }

void Uploader::SetRateLimit(int64_t bytesPerSecond) {
  limiter_ = bytesPerSecond > 0 ? std::make_unique<RateLimiter>(bytesPerSecond) : nullptr;
}

std::string Uploader::requestURL(const std::string& alias) const { return requestURL(alias, overwrite_); }

std::string Uploader::requestURL(const std::string& alias, bool overwrite) const {
  http::URL u = uploadURL_;
  http::Values q = http::ParseQuery(u.rawQuery);
  q["domain_name"] = {domain_};
  q["alias"] = {alias};
  if (overwrite) q["overwrite"] = {"true"};
  u.rawQuery = http::EncodeQuery(q);
  return u.String();
}

std::unique_ptr<http::Transport> Uploader::takeTransport() {
  {
    std::lock_guard lock(poolMu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  return transports_();
}

void Uploader::giveBack(std::unique_ptr<http::Transport> t) {
  std::lock_guard lock(poolMu_);
  idle_.push_back(std::move(t));
}

void Uploader::markFailed(const std::string& abs, int64_t mtime, int64_t size, const std::string& text,
                          bool maybeStored) {
  auto r = recorder_->Failed(abs, mtime, size, text, maybeStored);
  if (!r) {
    base::WriteStderr("warning: could not record failure for " + base::ShowName(abs) + ": " +
                      base::Printable(r.error().text()) + "\n");
  }
}

base::Result<void> Uploader::uploadOnce(const base::Cancel& cancel, const std::string& abs, const std::string& rel,
                                        int64_t size, const std::function<void(int64_t)>* sent) {
  AttemptNotes notes;
  return attempt(cancel, abs, rel, size, overwrite_, notes, sent);
}

base::Result<void> Uploader::attempt(const base::Cancel& cancel, const std::string& abs, const std::string& rel,
                                     int64_t size, bool overwrite, AttemptNotes& notes,
                                     const std::function<void(int64_t)>* sent) {
  if (cancel.Fired()) return base::Cancel::Err();
  // A failure is written down with whether the service may hold a copy; one that says it
  // cannot takes back whatever mark stood before.
  auto recordFailure = [&](int64_t t, int64_t n, const std::string& text) {
    bool stored = notes.storedBefore || notes.maybeStored;
    markFailed(abs, t, n, text, stored);
    notes.markHeld = notes.markHeld && stored;
  };

  // Whatever was queued may have been swapped since the scan: only a regular file is sent.
  // O_NOFOLLOW refuses a link, O_NONBLOCK keeps a FIFO or a device from blocking the open.
  auto notRegular = [&](int64_t mtime) -> base::Error {
    std::string text = rel + " is no longer a regular file";
    recordFailure(mtime, size, text);
    return base::Error::WithPayload(text, PermanentError{0, text});
  };
  int fd = ::open(abs.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    struct stat lst {};
    if (e == ELOOP || e == ENXIO || (::lstat(abs.c_str(), &lst) == 0 && !S_ISREG(lst.st_mode))) {
      return notRegular(::time(nullptr));
    }
    base::Error cause = base::ErrnoError("open " + abs, e);
    recordFailure(::time(nullptr), size, "failed to open file: " + cause.text());
    return base::Error("failed to open file " + rel + ": " + cause.text(), cause);
  }
  FileCloser closer(fd);  // declared before the body and the exchange, so it is released last

  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    base::Error cause = base::ErrnoError("stat " + abs, errno);
    recordFailure(::time(nullptr), size, "failed to stat file: " + cause.text());
    return base::Error("failed to stat file " + rel + ": " + cause.text(), cause);
  }
  if (!S_ISREG(st.st_mode)) return notRegular(st.st_mtim.tv_sec);
  if (int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    base::Error cause = base::ErrnoError("fcntl " + abs, errno);
    recordFailure(::time(nullptr), size, "failed to open file: " + cause.text());
    return base::Error("failed to open file " + rel + ": " + cause.text(), cause);
  }
  // From here on the open file's own status is what gets recorded.
  const int64_t mtime = st.st_mtim.tv_sec;
  const int64_t mtimeNs = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  const int64_t fileSize = st.st_size;
  // Whether a rewrite could go unseen: one within the tick of the file system's clock that
  // stamped the file keeps its time, and the file is read from now on. A time not older
  // than this moment by more than a tick is not proof of the content (whole-second stamps
  // tell a file system that keeps no finer time).
  const bool racy = [&] {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t nowNs = now.tv_sec * 1000000000LL + now.tv_nsec;
    const int64_t tick = st.st_mtim.tv_nsec == 0 ? kCoarseTick : kFineTick;
    return mtimeNs > nowNs - tick;
  }();

  if (auto r = recorder_->Uploading(abs, mtime, fileSize, mtimeNs, !notes.markHeld); !r) {
    base::Error cause = base::Error::WithPayload(r.error().text(), CacheFailure{});
    return base::Error("failed to record UPLOADING status for " + rel + ": " + cause.text(), cause);
  }
  notes.markHeld = true;

  auto requestFailed = [&](const base::Error& cause) -> base::Error {
    recordFailure(mtime, fileSize, "failed to create request: " + cause.text());
    return base::Error("failed to create HTTP request for " + rel + ": " + cause.text(), cause);
  };
  auto boundary = newBoundary();
  if (!boundary) return requestFailed(boundary.error());
  std::string url = requestURL(rel, overwrite);
  if (auto u = http::ParseURL(url); !u) return requestFailed(u.error());

  MultipartBody body(fd, abs, fileSize, *boundary, sent, limiter_.get(), cancel);
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = RequestHeaders(accessToken_, "multipart/form-data; boundary=" + *boundary);
  req.streamBody = true;
  req.source = [&body](char* buf, size_t len) { return body.read(buf, len); };
  req.rewind = [&body] { return body.rewind(); };
  req.bodySize = body.length(fileSize);
  if (beforeRead_) beforeRead_(abs);

  AnswerBody answer;
  std::unique_ptr<http::Transport> transport = takeTransport();
  auto resp = transport->Do(req, [&answer](const char* d, size_t n) { return answer.take(d, n); }, &cancel);
  giveBack(std::move(transport));
  // A body sent twice (the transport found its reused connection dead after sending) may have
  // been stored by the first send.
  if (body.rewinds() > 0) notes.maybeStored = true;

  auto fail = [&](const std::string& recorded, std::string returned) -> base::Error {
    recordFailure(mtime, fileSize, recorded);
    return base::Error(std::move(returned));
  };
  if (!resp) {
    const base::Error& cause = resp.error();
    if (cause.Is(base::Cancel::Err())) {
      // Cut off before its answer: the outcome is unknown either way, and the next run sends
      // the file again. A failure to record this leaves UPLOADING, which means the same.
      (void)recorder_->Interrupted(abs, mtime, fileSize, mtimeNs);
      return base::Cancel::Err();
    }
    if (const TornRead* t = cause.As<TornRead>()) {
      // The file changed while it was read: the body was cut off before its declared end, so
      // the service cannot have stored it.
      return fail(base::Sprintf("size mismatch: expected %lld, sent %lld", static_cast<long long>(t->expected),
                                static_cast<long long>(t->got)),
                  base::Sprintf("file %s changed while uploading: expected %lld bytes, sent %lld", rel.c_str(),
                                static_cast<long long>(t->expected), static_cast<long long>(t->got)));
    }
    if (body.posted()) notes.maybeStored = true;  // it went out whole; the answer was lost
    recordFailure(mtime, fileSize, "HTTP request failed: " + cause.text());
    return base::Error("HTTP request failed for " + rel + ": " + cause.text(), cause);
  }

  const long code = resp->code;
  const bool success = code >= 200 && code <= 299;
  if (success) notes.maybeStored = true;  // until it is counted below

  if (success) {
    // Only an answer to the whole file counts: a service that answered early (and maybe closed)
    // has not seen all of it.
    std::optional<int64_t> posted = body.posted();
    if (!resp->bodySent || !posted) {
      std::string text = base::Sprintf("the service answered before the whole file was sent for %s (sent %lld of %lld bytes)",
                                       rel.c_str(), static_cast<long long>(body.sent()),
                                       static_cast<long long>(fileSize));
      return fail(text, text);
    }
    // A count differing from the size the file had when opened means it changed underway.
    if (*posted != fileSize) {
      return fail(base::Sprintf("size mismatch: expected %lld, sent %lld", static_cast<long long>(fileSize),
                                static_cast<long long>(*posted)),
                  base::Sprintf("file %s changed while uploading: expected %lld bytes, sent %lld", rel.c_str(),
                                static_cast<long long>(fileSize), static_cast<long long>(*posted)));
    }
  }

  // A file written to while it was read went out as a mix of old and new bytes, whatever the
  // service made of it.
  struct stat after {};
  if (::fstat(fd, &after) == 0) {
    std::string moved;
    if (after.st_size != st.st_size) {
      moved = base::Sprintf("its size went from %lld to %lld bytes", static_cast<long long>(st.st_size),
                            static_cast<long long>(after.st_size));
    } else if (after.st_mtim.tv_sec != st.st_mtim.tv_sec || after.st_mtim.tv_nsec != st.st_mtim.tv_nsec) {
      moved = "its modification time moved";
    }
    if (!moved.empty()) {
      return fail("changed while uploading: " + moved, "file " + rel + " changed while uploading: " + moved);
    }
  }

  if (success) {
    if (auto r = recorder_->Uploaded(abs, rel, mtime, fileSize, mtimeNs, racy); !r) {
      return base::Error("file " + rel + " uploaded but recording it failed: " + r.error().text(), r.error());
    }
    notes.maybeStored = false;
    return base::Ok();
  }

  if (code >= 300 && code <= 399) {
    // Following would send the file (and the token) somewhere nobody asked for; a redirected
    // upload is not stored, and asking again gets the same redirect.
    std::string text = base::Sprintf("HTTP %s for %s: the service redirected the upload to %s; not followed",
                                     resp->status.c_str(), rel.c_str(),
                                     resp->location.empty() ? "(no location)" : resp->location.c_str());
    recordFailure(mtime, fileSize, text);
    return base::Error::WithPayload(text, PermanentError{static_cast<int>(code), text});
  }

  std::string message = "status " + resp->status + ": " + answer.kept;
  recordFailure(mtime, fileSize, message);
  if (code >= 400 && code <= 499 && code != 408 && code != 429) {
    if (code == 409 && !overwrite) message += kConflictHint;
    return NewPermanentError(static_cast<int>(code), std::move(message));
  }
  return base::Error::WithPayload("upload of " + rel + " failed with " + message,
                                  RetryHint{code, std::move(resp->retryAfter)});
}

std::chrono::milliseconds Uploader::pauseAfter(const base::Error& e, int attempt, Progress* progress, bool& told) {
  const RetryHint* hint = e.As<RetryHint>();
  std::optional<std::chrono::seconds> asked;
  if (hint && !hint->retryAfter.empty()) {
    asked = ParseRetryAfter(hint->retryAfter, std::chrono::system_clock::now());
  }
  std::chrono::milliseconds pause;
  std::chrono::seconds secs{0};
  if (asked) {
    secs = std::min(*asked, std::chrono::seconds(kMaxRetryAfter));
    pause = secs.count() * pauseUnit_;
  } else {
    // Uploads that failed together would otherwise all come back in the same instant.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<int64_t> jitter(0, pauseUnit_.count() / 4);
    pause = attempt * pauseUnit_ + std::chrono::milliseconds(jitter(rng));
  }
  // A 429 speaks of the whole client, not of this file: every upload of the run waits it out.
  if (hint && hint->code == 429) gate_.Hold(pause);
  if (attempt < kMaxAttempts && progress && progress->Retrying) {
    progress->Retrying(attempt, pause, asked ? std::optional(secs) : std::nullopt, asked && !told);
  }
  if (asked) told = true;
  return pause;
}

base::Result<void> Uploader::UploadFile(const base::Cancel& cancel, const std::string& abs, const std::string& rel,
                                        int64_t size, Progress* progress, bool maybeStored, bool markHeld) {
  std::optional<base::Error> last;
  std::chrono::milliseconds pause{0};
  bool told = false;
  bool overwrite = overwrite_;
  bool replacing = false;  // the next attempt replaces an earlier send of this file
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (attempt > 1 && !replacing && !cancel.SleepFor(pause)) return base::Cancel::Err();
    if (!gate_.Wait(cancel)) return base::Cancel::Err();
    if (progress) progress->Attempts = attempt;
    if (cancel.Fired()) return base::Cancel::Err();
    replacing = false;
    AttemptNotes notes;
    notes.storedBefore = maybeStored;
    notes.markHeld = markHeld;
    auto r = this->attempt(cancel, abs, rel, size, overwrite, notes, progress ? &progress->Sent : nullptr);
    if (r) return base::Ok();
    if (cancel.Fired() || r.error().SameAs(base::Cancel::Err())) return base::Cancel::Err();
    maybeStored = maybeStored || notes.maybeStored;
    markHeld = notes.markHeld;
    // A cache that cannot write the mark down will not do better after a pause.
    if (IsCacheFailure(r.error())) return r.error();
    if (isPermanent(r.error())) {
      // A conflict with a copy that this tool may have stored itself, without learning it, is
      // no conflict: that copy is replaced, once, within the same attempts.
      const auto* perm = r.error().As<PermanentError>();
      if (perm->StatusCode != 409 || overwrite || !maybeStored || attempt == kMaxAttempts) return r.error();
      if (progress && progress->Replacing) progress->Replacing();
      overwrite = true;
      replacing = true;
      last = r.error();
      continue;
    }
    last = r.error();
    // Also after the last attempt: a 429 then still holds back the other uploads.
    pause = pauseAfter(*last, attempt, progress, told);
  }
  return base::Error(base::Sprintf("gave up after %d attempts: %s", kMaxAttempts, last->text().c_str()), *last);
}

}  // namespace uploader
