#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "http/transport.h"

namespace http {

/// Process-wide set-up and tear-down of the HTTP library; call from main before any thread.
void GlobalInit();
void GlobalCleanup();

/// How long an exchange may take. A zero duration sets no limit of that kind.
struct Limits {
  std::chrono::milliseconds total{0};    // the whole exchange, from connecting to the last byte
  std::chrono::milliseconds connect{0};  // until the connection (TLS included) is up
  std::chrono::milliseconds stall{0};    // no byte moved either way while sending or reading
  std::chrono::milliseconds answer{0};   // from the end of the request body to the answer's head
};

/// One HTTP client: TLS verification always on (CA bundle from SSL_CERT_FILE when set),
/// proxies as the platform does by default, redirects only when a request asks for them,
/// time limits as given. It keeps its connection between exchanges. Not for use by two
/// threads at once.
class Client : public Transport {
 public:
  /// A limit for the whole exchange only.
  explicit Client(std::chrono::milliseconds timeout);
  explicit Client(Limits limits);
  ~Client() override;
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  /// One exchange. An error means no answer head: connection or TLS failure, time-out,
  /// a failing body source (its error is the cause), or cancellation (then
  /// err.Is(base::Cancel::Err())). Texts read `Post "<url>": <reason>` and never hold a
  /// header value. The sink gets the body of the final answer only.
  base::Result<Response> Do(const Request& req, const BodySink& sink, const base::Cancel* cancel = nullptr) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
