#include "http/client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/strings.h"
#include "http/url.h"

namespace http {

void GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
void GlobalCleanup() { curl_global_cleanup(); }

std::string_view StatusText(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// Owns a header list; append() keeps the list valid when allocation fails halfway.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }
  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// What the callbacks of one exchange share.
struct Exchange {
  CURL* easy = nullptr;
  const Request* req = nullptr;
  const BodySink* sink = nullptr;
  const base::Cancel* cancel = nullptr;
  Limits limits;
  std::string statusLine;       // of the latest answer head, "503 Service Unavailable"
  long blockCode = 0;           // status code of the head being read
  bool blockHasLocation = false;
  std::string blockLocation;
  bool headSeen = false;        // some answer head has begun
  bool headDone = false;        // the final answer's head is complete; its body follows
  bool headAfterBody = false;   // that head came after the request body had been read to its end
  std::optional<base::Error> sourceError;
  bool sourceDone = false;      // the request body was read to its end
  // A body short enough to be read whole before sending: it goes out with the request head,
  // usually in one write. `pending` holds what was read ahead of a body that turned out
  // longer, handed to the transport before the source is read again.
  bool inlined = false;
  std::string ahead;
  size_t pendingFrom = 0;
  // A streamed body's declared length (none: chunked), and the bytes handed over so far.
  std::optional<int64_t> declared;
  int64_t given = 0;
  int requests = 0;             // requests begun (more than one: the transport sent it again)
  bool sinkStopped = false;
  bool cancelled = false;
  // Stall watch: the byte counts last seen and when they last moved.
  curl_off_t lastUp = -1, lastDown = -1;
  std::chrono::steady_clock::time_point lastMove;
  std::optional<std::string> stalled;  // why the exchange was given up
};

bool isRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// "HTTP/1.1 503 Service Unavailable" -> "503 Service Unavailable"; the standard phrase when
// the line carries none (HTTP/2 never does).
std::string statusFromLine(std::string_view line, long* code) {
  size_t sp = line.find(' ');
  std::string_view rest = sp == std::string_view::npos ? std::string_view{} : base::TrimSpace(line.substr(sp + 1));
  std::string_view codeText = rest.substr(0, rest.find(' '));
  std::string_view reason = codeText.size() < rest.size() ? base::TrimSpace(rest.substr(codeText.size())) : std::string_view{};
  *code = std::strtol(std::string(codeText).c_str(), nullptr, 10);
  if (reason.empty()) reason = StatusText(*code);
  std::string status(codeText);
  if (!reason.empty()) status += " " + std::string(reason);
  return status;
}

// Whether the whole request body has gone out: read to its end, and for a body read ahead
// whole, also handed to the connection to its last byte.
bool bodyOut(const Exchange& ex) {
  if (!ex.sourceDone) return false;
  if (!ex.inlined) return true;
  curl_off_t up = 0;
  curl_easy_getinfo(ex.easy, CURLINFO_SIZE_UPLOAD_T, &up);
  return up >= static_cast<curl_off_t>(ex.ahead.size());
}

size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  size_t len = size * n;
  std::string_view line(data, len);
  if (base::HasPrefix(line, "HTTP/")) {
    // A new head: 100 Continue, a redirect or the final answer. The last one wins.
    ex->statusLine = statusFromLine(base::TrimSpace(line), &ex->blockCode);
    ex->blockHasLocation = false;
    ex->blockLocation.clear();
    ex->headSeen = true;
    ex->headDone = false;
  } else if (base::TrimSpace(line).empty()) {
    bool followed = ex->req->followRedirects && isRedirect(ex->blockCode) && ex->blockHasLocation;
    if (ex->blockCode >= 200 && !followed) {
      ex->headDone = true;
      ex->headAfterBody = bodyOut(*ex);
    }
  } else if (line.size() >= 9 && base::ToLowerASCII(line.substr(0, 9)) == "location:") {
    ex->blockHasLocation = true;
    ex->blockLocation = std::string(base::TrimSpace(line.substr(9)));
  }
  return len;
}

size_t onWrite(char* data, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  size_t len = size * n;
  if (*ex->sink && !(*ex->sink)(data, len)) {
    ex->sinkStopped = true;
    return 0;
  }
  return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  if (ex->cancel && ex->cancel->Fired()) {
    ex->cancelled = true;
    return CURL_READFUNC_ABORT;
  }
  size_t want = size * n;
  const std::optional<int64_t>& declared = ex->declared;
  // A declared length is what goes out: never more, and a source that ends short fails the
  // exchange rather than leaving the service waiting for the rest.
  if (declared) want = static_cast<size_t>(std::max<int64_t>(0, std::min<int64_t>(static_cast<int64_t>(want), *declared - ex->given)));
  if (ex->pendingFrom < ex->ahead.size() && want > 0) {
    size_t k = std::min(want, ex->ahead.size() - ex->pendingFrom);
    std::memcpy(buf, ex->ahead.data() + ex->pendingFrom, k);
    ex->pendingFrom += k;
    ex->given += static_cast<int64_t>(k);
    return k;
  }
  if (want == 0 && declared) {
    ex->sourceDone = true;
    return 0;
  }
  auto r = ex->req->source(buf, want);
  if (!r) {
    ex->sourceError = r.error();
    return CURL_READFUNC_ABORT;
  }
  if (*r == 0) {
    if (declared && ex->given < *declared) {
      ex->sourceError = base::Error(base::Sprintf("the request body ended after %lld of %lld bytes",
                                                  static_cast<long long>(ex->given), static_cast<long long>(*declared)));
      return CURL_READFUNC_ABORT;
    }
    ex->sourceDone = true;
  }
  ex->given += static_cast<int64_t>(*r);
  if (declared && ex->given == *declared) ex->sourceDone = true;
  return *r;
}

int onSeek(void* userp, curl_off_t offset, int origin) {
  auto* ex = static_cast<Exchange*>(userp);
  if (offset != 0 || origin != SEEK_SET || !ex->req->rewind) return CURL_SEEKFUNC_CANTSEEK;
  ex->sourceDone = false;
  ex->given = 0;
  ex->pendingFrom = ex->ahead.size();  // the source starts over: what was read ahead is stale
  return ex->req->rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// Reads the source to its end into ex.ahead, up to `most` bytes. True when it ended there.
// Room is made for `expected` bytes (and the one more that shows the end) first, and for
// `most` only when the body turns out longer.
bool readAhead(Exchange& ex, size_t most, size_t expected) {
  ex.ahead.resize(std::min(most, expected) + 1);
  size_t have = 0;
  while (have <= most) {
    if (have == ex.ahead.size()) ex.ahead.resize(most + 1);
    if (ex.cancel && ex.cancel->Fired()) {
      ex.cancelled = true;
      break;
    }
    auto r = ex.req->source(ex.ahead.data() + have, ex.ahead.size() - have);
    if (!r) {
      ex.sourceError = r.error();
      break;
    }
    if (*r == 0) {
      ex.ahead.resize(have);
      ex.sourceDone = true;
      return true;
    }
    have += *r;
  }
  ex.ahead.resize(std::min(have, most + 1));
  return false;
}

// Before each request of a read-ahead body: a second one means the transport found its reused
// connection dead and sends the body again, maybe after the first went out. The source is
// told (as a rewind would tell it) and read again; it must give the same number of bytes.
int onPrereq(void* userp, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(userp);
  if (++ex->requests == 1 || !ex->inlined) return CURL_PREREQFUNC_OK;
  if (!ex->req->rewind || !ex->req->rewind()) {
    ex->sourceError = base::Error("cannot send the request body again");
    return CURL_PREREQFUNC_ABORT;
  }
  std::string before = std::move(ex->ahead);
  ex->sourceDone = false;
  if (!readAhead(*ex, before.size(), before.size()) || ex->ahead.size() != before.size()) {
    if (!ex->sourceError && !ex->cancelled) ex->sourceError = base::Error("the request body changed while it was sent again");
    ex->ahead = std::move(before);  // the transport still points at it
    return CURL_PREREQFUNC_ABORT;
  }
  // Same length: copied into the buffer the transport was given.
  before.swap(ex->ahead);
  std::memcpy(ex->ahead.data(), before.data(), before.size());
  return CURL_PREREQFUNC_OK;
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Called often while bytes move and about once a second while nothing does: the place to
// notice a cancellation and a transfer that stopped moving.
int onProgress(void* userp, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* ex = static_cast<Exchange*>(userp);
  if (ex->cancel && ex->cancel->Fired()) {
    ex->cancelled = true;
    return 1;
  }
  if (ex->limits.stall.count() <= 0 && ex->limits.answer.count() <= 0) return 0;
  auto now = std::chrono::steady_clock::now();
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(ex->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  // Connecting has a limit of its own; the clocks below start once the request goes out.
  if (pretransfer == 0 || up != ex->lastUp || down != ex->lastDown) {
    ex->lastUp = up;
    ex->lastDown = down;
    ex->lastMove = now;
    return 0;
  }
  bool awaitingAnswer = bodyOut(*ex) && !ex->headSeen;
  std::chrono::milliseconds limit = awaitingAnswer ? ex->limits.answer : ex->limits.stall;
  if (limit.count() <= 0 || now - ex->lastMove < limit) return 0;
  if (awaitingAnswer) {
    ex->stalled = "no answer within " + durationText(limit) + " after the request was sent";
  } else if (ex->headSeen) {
    ex->stalled = "the answer stopped arriving for " + durationText(limit);
  } else {
    ex->stalled = "the request body stopped moving for " + durationText(limit);
  }
  return 1;
}

// "Post", "Get": the method as the error texts show it.
std::string opName(const std::string& method) {
  if (method.empty()) return "Get";
  return std::string(1, method[0]) + base::ToLowerASCII(method.substr(1));
}

// The URL for error texts: a password in it is replaced.
std::string redacted(const URL& u) {
  if (!u.hasUser || u.user.find(':') == std::string::npos) return u.String();
  URL copy = u;
  copy.user = u.user.substr(0, u.user.find(':')) + ":xxxxx";
  return copy.String();
}

std::string describe(CURLcode rc, const char* errbuf) {
  std::string what = curl_easy_strerror(rc);
  std::string detail = errbuf;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  // Newer libcurl ends the detail with the generic text again; say it once.
  if (base::HasSuffix(detail, ": " + what)) detail.resize(detail.size() - what.size() - 2);
  if (detail.empty() || detail == what) return what;
  return what + ": " + detail;
}

bool hasHeader(const std::vector<std::string>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.size() > name.size() && h[name.size()] == ':' && base::ToLowerASCII(h.substr(0, name.size())) == name) return true;
  }
  return false;
}

}  // namespace

struct Client::Impl {
  EasyHandle easy;
  Limits limits;
  std::string spare;  // the read-ahead buffer, kept from one exchange to the next
};

Client::Client(std::chrono::milliseconds timeout) : Client(Limits{.total = timeout}) {}

Client::Client(Limits limits) : impl_(std::make_unique<Impl>()) {
  impl_->easy.reset(curl_easy_init());
  impl_->limits = limits;
}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

namespace {

// A request checked before anything goes out: the URL to send it to, and the start of every
// error text about it (`Post "<url>": `, a password in the URL replaced).
// The longest body read whole before sending; the transport sends a body below 64 KiB with
// the request head.
constexpr size_t kReadAhead = 60 * 1024;

struct Checked {
  URL url;
  std::string target;
  std::string prefix;
};

base::Result<Checked> check(const Request& req) {
  std::string op = opName(req.method);
  TRY_ASSIGN(URL u, ParseURL(req.url));
  Checked c{u, u.String(), op + " " + base::Quote(redacted(u)) + ": "};
  if (u.scheme != "http" && u.scheme != "https") {
    return base::Error(c.prefix + "unsupported protocol scheme " + base::Quote(u.scheme));
  }
  if (u.host.empty()) return base::Error(c.prefix + "http: no Host in request URL");
  for (const auto& line : req.headers) {
    // A line break in a value would smuggle in a header of its own; the value (maybe a
    // token) is never shown.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return base::Error(c.prefix + "invalid header field value for " + base::Quote(line.substr(0, line.find(':'))));
    }
  }
  return c;
}

// The header lines of the exchange. Fails only when memory runs out.
bool buildHeaders(const Request& req, HeaderList& headers) {
  bool ok = true;
  for (const auto& line : req.headers) ok = ok && headers.append(line);
  // libcurl would otherwise hold the body back for up to a second waiting for "100 Continue",
  // and label a POST as a form it is not.
  ok = ok && headers.append("Expect:");
  if (req.method == "POST" && !hasHeader(req.headers, "content-type")) ok = ok && headers.append("Content-Type:");
  return ok;
}

// Every option of one exchange, set on a freshly reset handle. The options point into `c`,
// `headers`, `ex` and `errbuf`, which must outlive the transfer.
void configure(CURL* h, const Request& req, const Checked& c, const Limits& lim, const HeaderList& headers,
               Exchange& ex, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, c.target.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (lim.total.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(lim.total.count()));
  if (lim.connect.count() > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(lim.connect.count()));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.followRedirects) {
    // A redirect may move to another host, never down from TLS to plain text.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, c.url.scheme == "https" ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The TLS library reads these itself only in some builds; honour them like other tools do.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') curl_easy_setopt(h, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') curl_easy_setopt(h, CURLOPT_CAPATH, d);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);

  bool streamed = req.streamBody && req.source;
  // Request bodies go over HTTP/1.1. Each client keeps its own connection and sends one
  // request at a time, so HTTP/2 would multiplex nothing; and its per-stream flow control
  // holds a body to the service's window per round trip, during which this libcurl (7.88)
  // polls a writable socket it has nothing to send on, in a busy loop: on a far TLS service
  // the 2 MiB files of a sync cost four times the CPU and a tenth more wall time than over
  // HTTP/1.1.
  if (streamed) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (ex.inlined) {
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex);
  } else if (streamed) {
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &ex);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &ex);
  }
  if (req.method == "GET" || req.method.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (ex.inlined) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, ex.ahead.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.ahead.size()));
    } else if (!streamed) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    } else if (ex.declared) {
      // Some services refuse a chunked request body (411), and buffering front ends handle a
      // declared length better: a body whose length is known goes with it, still streamed.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(*ex.declared));
    }
    // Without a size and without POSTFIELDS the body goes out chunked; a body read ahead
    // whole goes with its length.
  } else {
    if (streamed) curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

// What the finished transfer means: an answer (maybe with a failed body read), or no answer.
base::Result<Response> outcome(CURL* h, CURLcode rc, const Exchange& ex, bool streamed, const std::string& prefix,
                               const char* errbuf) {
  if (ex.cancelled) return base::Error(prefix + base::Cancel::Err().text(), base::Cancel::Err());
  if (ex.sourceError) return base::Error(prefix + ex.sourceError->text(), *ex.sourceError);

  // A failure after the answer's head counts as a failed body read, unless the request body
  // had not gone out whole: a service that answered early and then the transfer timing out is
  // no answer to the whole request, whatever code the head showed.
  const bool out = bodyOut(ex);
  bool answered = ex.headDone && (!streamed || out);
  Response resp;
  resp.bodySent = !streamed || (out && (rc == CURLE_OK || ex.headAfterBody));
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && ex.sinkStopped) || answered) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.code);
    resp.status = ex.statusLine;
    resp.location = ex.blockLocation;
    if (resp.status.empty()) resp.status = std::to_string(resp.code);
    // Of the last answer only: a 100 Continue before it says nothing about retrying.
    curl_header* ra = nullptr;
    if (curl_easy_header(h, "Retry-After", 0, CURLH_HEADER, -1, &ra) == CURLHE_OK && ra && ra->value) {
      resp.retryAfter = ra->value;
    }
  }
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && ex.sinkStopped)) return resp;
  base::Error err(prefix + (ex.stalled ? *ex.stalled : describe(rc, errbuf)));
  if (answered) {
    resp.bodyError = err;
    return resp;
  }
  return err;
}

}  // namespace

base::Result<Response> Client::Do(const Request& req, const BodySink& sink, const base::Cancel* cancel) {
  TRY_ASSIGN(Checked c, check(req));
  if (cancel && cancel->Fired()) return base::Error(c.prefix + base::Cancel::Err().text(), base::Cancel::Err());

  CURL* h = impl_->easy.get();
  if (h == nullptr) {
    impl_->easy.reset(curl_easy_init());
    h = impl_->easy.get();
    if (h == nullptr) return base::Error(c.prefix + "cannot create an HTTP handle");
  }
  // Reset drops the options of the previous exchange but keeps its live connection.
  curl_easy_reset(h);

  Exchange ex;
  ex.easy = h;
  ex.limits = impl_->limits;
  ex.lastMove = std::chrono::steady_clock::now();
  ex.req = &req;
  ex.sink = &sink;
  ex.cancel = cancel;
  char errbuf[CURL_ERROR_SIZE] = {0};

  HeaderList headers;
  if (!buildHeaders(req, headers)) return base::Error(c.prefix + curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  bool borrowed = false;  // ex.ahead is the client's kept buffer, given back at the end
  // A small body (most files of a tree) is read whole first, so that it leaves with the
  // request head in one write instead of a write for the head, one for the body and one for
  // the chunked ending. A body that turns out longer than said is streamed, starting with
  // what was read. A request that follows redirects streams, since each new target reads its
  // body again.
  if (req.method == "POST" && req.streamBody && req.source && !req.followRedirects && req.bodySize &&
      *req.bodySize >= 0 && *req.bodySize <= static_cast<int64_t>(kReadAhead)) {
    ex.ahead.swap(impl_->spare);  // a buffer of an earlier exchange: no allocation per file
    borrowed = true;
    ex.inlined = readAhead(ex, kReadAhead, static_cast<size_t>(*req.bodySize));
    if (ex.cancelled) return base::Error(c.prefix + base::Cancel::Err().text(), base::Cancel::Err());
    if (ex.sourceError) return base::Error(c.prefix + ex.sourceError->text(), *ex.sourceError);
  }
  // A body already found longer than said goes without a length, as one of unknown length.
  if (req.streamBody && req.source && req.bodySize && *req.bodySize >= 0 &&
      static_cast<int64_t>(ex.ahead.size()) <= *req.bodySize) {
    ex.declared = req.bodySize;
  }
  configure(h, req, c, impl_->limits, headers, ex, errbuf);

  CURLcode rc = curl_easy_perform(h);
  // The options point into this frame; leave none dangling in the kept handle.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  base::Result<Response> out = outcome(h, rc, ex, req.streamBody && req.source, c.prefix, errbuf);
  if (borrowed) impl_->spare.swap(ex.ahead);
  return out;
}

}  // namespace http
