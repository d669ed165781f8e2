#pragma once
// What one HTTP exchange is made of, and the seam through which the rest of the tool sends
// one: the uploader, the token check and the upgrade talk to a Transport, which is the libcurl
// client in the tool and a scripted fake in unit tests.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace http {

/// What came back from the peer: the status code and the status line text
/// ("503 Service Unavailable"; the standard phrase when the protocol carries none).
struct Response {
  long code = 0;
  std::string status;
  /// Set when the answer's head arrived but reading its body failed afterwards (time-out,
  /// connection lost): the body handed to the sink is then incomplete.
  std::optional<base::Error> bodyError;
  /// The Retry-After header of the answer as sent, "" when it has none.
  std::string retryAfter;
  /// The request body went out whole: the source was read to its end, and the exchange either
  /// ended cleanly or the answer's head came after that end. Always true without a body.
  /// False when a peer answered before taking the whole body and the sending stopped there.
  bool bodySent = true;
  /// The Location header of the answer, "" when it has none.
  std::string location;
};

/// The standard reason phrase of a status code ("Service Unavailable"), "" when unknown.
std::string_view StatusText(long code);

/// Fills up to `len` bytes of the request body; returns the count, 0 at the end, or an
/// error, which fails the exchange with the error's text.
using BodySource = std::function<base::Result<size_t>(char* buf, size_t len)>;
/// Restarts the body from its first byte (needed when a reused connection turns out dead).
using BodyRewind = std::function<bool()>;
/// Receives the response body in pieces; returning false stops reading (not an error).
using BodySink = std::function<bool(const char* data, size_t len)>;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  // A POST body: streamed from `source`, with the length `bodySize` when it is given, else
  // without a declared length (chunked). When `streamBody` is false a POST carries an empty
  // body.
  bool streamBody = false;
  BodySource source;
  BodyRewind rewind;
  /// The body's length, when known before it is read: sent as Content-Length, and the source
  /// must give exactly that many bytes (fewer fail the exchange; no more are asked for). A
  /// short body may be read whole first and sent together with the request head.
  std::optional<int64_t> bodySize;
  /// Follow 3xx answers with a Location (at most 10, never from https to http). Off, a 3xx
  /// is the answer itself.
  bool followRedirects = false;
};

/// Sends one request and reads its answer. An error means no answer head: connection or TLS
/// failure, time-out, a failing body source (its error is the cause), or cancellation (then
/// err.Is(base::Cancel::Err())). The sink gets the body of the final answer only.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<Response> Do(const Request& req, const BodySink& sink, const base::Cancel* cancel = nullptr) = 0;
};

/// Makes a fresh transport, for callers that keep one per thread.
using TransportFactory = std::function<std::unique_ptr<Transport>()>;

}  // namespace http
