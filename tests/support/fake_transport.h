#pragma once
// A transport with no network under it, for unit tests of what sends requests: each exchange
// reads the request body to its end (as a peer would), is recorded, and gets the next
// scripted answer (links with the http module for the status phrases). Transports made by one FakeService share its script and its record, so an
// uploader's pool of them behaves as one service.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/transport.h"

namespace testsupport {

struct FakeAnswer {
  long code = 201;
  std::string body;
  std::string retryAfter;
  std::string location;
  std::optional<std::string> failure;  // no answer: the exchange fails with this text
  bool bodySent = true;                // what the transport reports of the request body
  int resends = 0;                     // times the body is rewound and read again before answering
};

struct FakeExchange {
  std::string method, url;
  std::vector<std::string> headers;
  std::string body;  // the request body as read (the last send when it was resent)
};

class FakeService {
 public:
  /// Answers in order; once they run out, every exchange gets 201.
  void Push(FakeAnswer a) {
    std::lock_guard l(mu_);
    script_.push_back(std::move(a));
  }
  std::vector<FakeExchange> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  http::TransportFactory Factory() {
    return [this] { return std::make_unique<Transport>(*this); };
  }

  class Transport : public http::Transport {
   public:
    explicit Transport(FakeService& s) : s_(s) {}
    base::Result<http::Response> Do(const http::Request& req, const http::BodySink& sink,
                                    const base::Cancel* cancel) override {
      if (cancel != nullptr && cancel->Fired()) return base::Cancel::Err();
      FakeAnswer a = s_.next();
      FakeExchange ex{req.method, req.url, req.headers, ""};
      for (int send = 0; send <= a.resends && req.streamBody && req.source; ++send) {
        if (send > 0 && (!req.rewind || !req.rewind())) return base::Error("cannot rewind the body");
        ex.body.clear();
        char buf[16384];
        for (;;) {
          base::Result<size_t> n = req.source(buf, sizeof buf);
          if (!n) return n.error();
          if (*n == 0) break;
          ex.body.append(buf, *n);
        }
      }
      s_.record(std::move(ex));
      if (a.failure) return base::Error(*a.failure);
      if (sink && !a.body.empty()) sink(a.body.data(), a.body.size());
      http::Response r;
      r.code = a.code;
      r.status = std::to_string(a.code);
      if (std::string_view phrase = http::StatusText(a.code); !phrase.empty()) r.status += " " + std::string(phrase);
      r.retryAfter = a.retryAfter;
      r.location = a.location;
      r.bodySent = a.bodySent;
      return r;
    }

   private:
    FakeService& s_;
  };

 private:
  FakeAnswer next() {
    std::lock_guard l(mu_);
    if (script_.empty()) return FakeAnswer{};
    FakeAnswer a = std::move(script_.front());
    script_.pop_front();
    return a;
  }
  void record(FakeExchange ex) {
    std::lock_guard l(mu_);
    seen_.push_back(std::move(ex));
  }

  std::mutex mu_;
  std::deque<FakeAnswer> script_;
  std::vector<FakeExchange> seen_;
};

}  // namespace testsupport
