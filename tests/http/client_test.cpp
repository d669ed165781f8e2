#include "http/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>

#include "support/http_env.h"
#include "support/scripted_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Reply;
using testsupport::ScriptedAnswer;
using testsupport::ScriptedServer;

// A body source handing out `data` in pieces of at most `piece` bytes, restartable.
struct StringBody {
  std::string data;
  size_t piece = 7;
  size_t pos = 0;
  int rewinds = 0;
  void attach(http::Request* req) {
    req->streamBody = true;
    req->source = [this](char* buf, size_t len) -> base::Result<size_t> {
      size_t n = std::min({len, piece, data.size() - pos});
      std::copy_n(data.data() + pos, n, buf);
      pos += n;
      return n;
    };
    req->rewind = [this] {
      ++rewinds;
      pos = 0;
      return true;
    };
  }
};

http::Request post(const std::string& url, std::vector<std::string> headers = {}) {
  http::Request r;
  r.method = "POST";
  r.url = url;
  r.headers = std::move(headers);
  return r;
}

struct Collected {
  std::string body;
  http::BodySink sink() {
    return [this](const char* d, size_t n) {
      body.append(d, n);
      return true;
    };
  }
};

int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(Client, StatusLineIsTheLastHeadWithItsReason) {
  struct Case {
    std::string raw;
    long code;
    std::string status, body;
  };
  const Case cases[] = {
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy", 503, "503 Service Unavailable", "busy"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 201, "201 Created", "ok"},
      {"HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", 404, "404 Not Found", ""},
      {"HTTP/1.1 409 Already There\r\nContent-Length: 1\r\n\r\nx", 409, "409 Already There", "x"},
      {"HTTP/1.1 599 \r\nContent-Length: 0\r\n\r\n", 599, "599", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ScriptedServer srv;
    ScriptedAnswer a;
    a.raw = c.raw;
    srv.Push(a);
    http::Client client(5s);
    Collected got;
    auto resp = client.Do(post(srv.URL("/x")), got.sink());
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->code, c.code);
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(got.body, c.body);
    EXPECT_FALSE(resp->bodyError);
  }
}

TEST(Client, RetryAfterOfTheFinalAnswerOnly) {
  struct Case {
    std::string raw, want;
  };
  const Case cases[] = {
      {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 3\r\nContent-Length: 0\r\n\r\n", "3"},
      {"HTTP/1.1 429 Too Many Requests\r\nretry-after:   Tue, 15 Dec 2026 12:00:05 GMT  \r\nContent-Length: 0\r\n\r\n",
       "Tue, 15 Dec 2026 12:00:05 GMT"},
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", ""},
      {"HTTP/1.1 100 Continue\r\nRetry-After: 9\r\n\r\nHTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    ScriptedServer srv;
    ScriptedAnswer a;
    a.raw = c.raw;
    srv.Push(a);
    http::Client client(5s);
    Collected got;
    auto resp = client.Do(post(srv.URL("/x")), got.sink());
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->retryAfter, c.want);
  }
}

TEST(Client, StreamedPostIsChunkedWithoutExpectOrLength) {
  ScriptedServer srv;
  http::Client client(5s);
  StringBody body{std::string(100000, 'x') + "tail"};
  http::Request req = post(srv.URL("/up?a=1"), {"Content-Type: multipart/form-data; boundary=b", "User-Agent: t/1"});
  body.attach(&req);
  auto resp = client.Do(req, {});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, "200 OK");

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/up?a=1");
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(r.Header("Content-Length"));
  EXPECT_FALSE(r.Header("Expect"));
  EXPECT_EQ(r.Header("Content-Type"), "multipart/form-data; boundary=b");
  EXPECT_EQ(r.Header("User-Agent"), "t/1");
  EXPECT_EQ(r.body, body.data);
}

// A body of known length goes with its length (a short one read whole first, a long one
// streamed); a body of unknown length, or one found longer than said before anything went
// out, is chunked. The bytes arrive the same either way.
TEST(Client, ShortBodyOfKnownSizeGoesWithItsLength) {
  struct Case {
    const char* name;
    std::string data;
    std::optional<int64_t> size;
    bool chunked;
  };
  const std::string small = "--b\r\nsmall part\r\n--b--\r\n";
  const Case cases[] = {
      {"short, size known", small, static_cast<int64_t>(small.size()), false},
      {"empty, size known", "", 0, false},
      {"size unknown", small, std::nullopt, true},
      {"longer than said", std::string(200000, 'g'), 10, true},
      {"too long to read first", std::string(200000, 'l'), 200000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer srv;
    http::Client client(5s);
    StringBody body{c.data};
    body.piece = 4096;
    http::Request req = post(srv.URL("/up"), {"Content-Type: multipart/form-data; boundary=b"});
    body.attach(&req);
    req.bodySize = c.size;
    auto resp = client.Do(req, {});
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_TRUE(resp->bodySent);
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].chunked, c.chunked);
    if (c.chunked) {
      EXPECT_FALSE(reqs[0].Header("Content-Length"));
    } else {
      EXPECT_EQ(reqs[0].Header("Content-Length"), std::to_string(c.data.size()));
    }
    EXPECT_EQ(reqs[0].body, c.data);
    EXPECT_EQ(body.rewinds, 0);
  }
}

// A streamed body of declared length whose source ends short fails the exchange: the service
// never takes a cut-off body for a whole one.
TEST(Client, DeclaredLengthThatTheSourceDoesNotFillFailsTheExchange) {
  ScriptedServer srv;
  http::Client client(5s);
  StringBody body{std::string(150000, 's')};
  body.piece = 4096;
  http::Request req = post(srv.URL("/up"), {"Content-Type: multipart/form-data; boundary=b"});
  body.attach(&req);
  req.bodySize = 200000;
  auto resp = client.Do(req, {});
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().text().find("the request body ended after 150000 of 200000 bytes"), std::string::npos)
      << resp.error().text();
  for (const auto& r : srv.Requests()) EXPECT_FALSE(r.complete);
}

// A reused connection found dead after a short body went out: the body is sent again on a
// fresh one, and the source hears of it as of a rewind (the first send may have been stored).
TEST(Client, ShortBodySentAgainOnAFreshConnectionIsReadAgain) {
  ScriptedServer srv;
  ScriptedAnswer lost = Reply(201, "Created");
  lost.dropAnswer = true;
  srv.Push({Reply(200, "OK"), lost, Reply(201, "Created")});
  http::Client client(5s);
  http::Request first;
  first.url = srv.URL("/first");
  ASSERT_TRUE(client.Do(first, {}));
  StringBody body{"short body"};
  http::Request req = post(srv.URL("/up"), {"Content-Type: text/plain"});
  body.attach(&req);
  req.bodySize = static_cast<int64_t>(body.data.size());
  auto resp = client.Do(req, {});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->code, 201);
  EXPECT_TRUE(resp->bodySent);
  EXPECT_EQ(body.rewinds, 1);
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].body, "short body");
  EXPECT_EQ(reqs[2].body, "short body");
  EXPECT_EQ(srv.Connections(), 2);
}

TEST(Client, PostWithoutBodyOrContentType) {
  ScriptedServer srv;
  http::Client client(5s);
  auto resp = client.Do(post(srv.URL("/probe")), {});
  ASSERT_TRUE(resp) << resp.error().text();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Length"), "0");
  EXPECT_FALSE(reqs[0].Header("Content-Type"));
  EXPECT_FALSE(reqs[0].Header("Transfer-Encoding"));
  EXPECT_EQ(reqs[0].body, "");
}

TEST(Client, ReusesItsConnection) {
  ScriptedServer srv;
  http::Client client(5s);
  for (int i = 0; i < 3; ++i) {
    StringBody body{"payload"};
    http::Request req = post(srv.URL("/x"));
    body.attach(&req);
    ASSERT_TRUE(client.Do(req, {}));
    http::Request get;
    get.url = srv.URL("/y");
    ASSERT_TRUE(client.Do(get, {}));
  }
  EXPECT_EQ(srv.Requests().size(), 6u);
  EXPECT_EQ(srv.Connections(), 1);
}

TEST(Client, RedirectResendsTheBodyThroughRewind) {
  ScriptedServer srv;
  ScriptedAnswer moved = Reply(307, "Temporary Redirect", "moved");
  moved.headers = {"Location: /other"};
  srv.Push({moved, Reply(201, "Created", "done")});
  http::Client client(5s);
  StringBody body{"the body"};
  http::Request req = post(srv.URL("/first"), {"Content-Type: text/plain"});
  req.followRedirects = true;
  body.attach(&req);
  Collected got;
  auto resp = client.Do(req, got.sink());
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, "201 Created");
  EXPECT_EQ(got.body, "done");
  EXPECT_EQ(body.rewinds, 1);
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/other");
  EXPECT_EQ(reqs[1].body, "the body");
}

TEST(Client, RedirectsAreAnswersUnlessFollowingIsAsked) {
  for (int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    ScriptedServer srv;
    ScriptedAnswer moved = Reply(code, std::string(http::StatusText(code)), "moved");
    moved.headers = {"Location: /landing"};
    srv.Push(moved);
    http::Client client(5s);
    StringBody body{"the body"};
    http::Request req = post(srv.URL("/first"), {"Content-Type: text/plain"});
    body.attach(&req);
    Collected got;
    auto resp = client.Do(req, got.sink());
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->code, code);
    EXPECT_EQ(resp->location, "/landing");
    EXPECT_EQ(got.body, "moved");
    EXPECT_EQ(srv.Requests().size(), 1u);
    EXPECT_EQ(body.rewinds, 0);
  }
}

TEST(Client, StallLimitsCutOnlyATransferThatStopsMoving) {
  // More than the socket buffers of both ends hold, so the sending has to wait for the reader.
  const std::string big(24 << 20, 'b');
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    std::string error;  // "" = answered
  };
  ScriptedAnswer slowReader = Reply(201, "Created");
  slowReader.readPause = 2ms;  // keeps moving, and takes far longer than the stall limit
  ScriptedAnswer stopsReading = Reply(201, "Created");
  stopsReading.stallAfter = 1 << 16;
  ScriptedAnswer slowAnswer = Reply(201, "Created");
  slowAnswer.delay = 5s;
  std::vector<Case> cases = {
      {"slow reader", slowReader, ""},
      {"reader stops", stopsReading, "the request body stopped moving for 300ms"},
  };
  http::Limits limits{.total = {}, .connect = 5s, .stall = 300ms, .answer = 300ms};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer srv;
    srv.Push(c.answer);
    http::Client client(limits);
    StringBody body{big};
    body.piece = 1 << 16;
    http::Request req = post(srv.URL("/x"));
    body.attach(&req);
    auto r = client.Do(req, {});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->code, 201);
      EXPECT_TRUE(r->bodySent);
      ASSERT_EQ(srv.Requests().size(), 1u);
      EXPECT_EQ(srv.Requests()[0].body.size(), big.size());
    } else {
      ASSERT_FALSE(r) << r->status;
      EXPECT_EQ(r.error().text(), "Post \"" + srv.URL("/x") + "\": " + c.error);
    }
  }
  {
    SCOPED_TRACE("answer late");
    ScriptedServer srv;
    srv.Push(slowAnswer);
    http::Client client(limits);
    StringBody body{"small"};
    http::Request req = post(srv.URL("/x"));
    body.attach(&req);
    auto r = client.Do(req, {});
    ASSERT_FALSE(r) << r->status;
    EXPECT_EQ(r.error().text(), "Post \"" + srv.URL("/x") + "\": no answer within 300ms after the request was sent");
  }
}

TEST(Client, EarlyAnswerThenCloseLeavesTheBodyUnsent) {
  ScriptedServer srv;
  ScriptedAnswer early = Reply(200, "OK");
  early.beforeBody = true;
  early.closeBeforeBody = true;
  srv.Push(early);
  http::Client client(5s);
  StringBody body{std::string(24 << 20, 'e')};
  body.piece = 1 << 16;
  http::Request req = post(srv.URL("/x"));
  body.attach(&req);
  auto r = client.Do(req, {});
  // Whether the transport reports the lost rest as an error or not, the answer is never one to
  // the whole body.
  if (r) {
    EXPECT_FALSE(r->bodySent) << r->status;
  }
}

TEST(Client, FailureTexts) {
  int port = closedPort();
  std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/v1/upload?alias=a";
  http::Client client(5s);
  auto r = client.Do(post(refused), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Post \"" + refused + "\": Couldn't connect to server")) << r.error().text();

  r = client.Do(post("kelvane?alias=a"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"(Post "kelvane?alias=a": unsupported protocol scheme "")");

  http::Request get;
  get.method = "GET";
  get.url = "ftp://127.0.0.1/x";
  r = client.Do(get, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")");

  auto injected = client.Do(post("http://127.0.0.1:1/x", {"Authorization: Token abc\r\nX-Evil: 1"}), {});
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().text(), R"(Post "http://127.0.0.1:1/x": invalid header field value for "Authorization")");

  get.url = "http://user:secret@127.0.0.1:" + std::to_string(port) + "/";
  r = client.Do(get, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().find("secret"), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find("user:xxxxx@"), std::string::npos) << r.error().text();
}

TEST(Client, BodySourceErrorFailsTheExchangeWithItsCause) {
  ScriptedServer srv;
  http::Client client(5s);
  base::Error cause("failed to read file content: read /x: input/output error");
  http::Request req = post(srv.URL("/x"));
  req.streamBody = true;
  int calls = 0;
  req.source = [&](char* buf, size_t) -> base::Result<size_t> {
    if (calls++ == 0) {
      buf[0] = 'a';
      return size_t{1};
    }
    return cause;
  };
  auto r = client.Do(req, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Post \"" + srv.URL("/x") + "\": " + cause.text());
  EXPECT_TRUE(r.error().Is(cause));
}

TEST(Client, TimeLimitCoversTheWholeExchange) {
  ScriptedServer srv;
  ScriptedAnswer slow = Reply(200, "OK", "late");
  slow.delay = 5s;
  srv.Push(slow);
  http::Client client(200ms);
  auto r = client.Do(post(srv.URL("/x")), {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("Timeout was reached"), std::string::npos) << r.error().text();
}

TEST(Client, EarlySuccessHeadThenTimeOutIsNoAnswer) {
  ScriptedServer srv;
  ScriptedAnswer early = Reply(200, "OK", "early");
  early.beforeBody = true;
  early.ignoreBody = true;
  srv.Push(early);
  http::Client client(300ms);
  http::Request req = post(srv.URL("/x"));
  req.streamBody = true;
  // An endless body: more than any socket buffer holds, produced on demand.
  req.source = [](char* buf, size_t len) -> base::Result<size_t> {
    std::fill_n(buf, len, 'z');
    return len;
  };
  auto r = client.Do(req, {});
  ASSERT_FALSE(r) << r->status;
  EXPECT_NE(r.error().text().find("Timeout was reached"), std::string::npos) << r.error().text();
}

TEST(Client, BodyCutShortAfterTheHeadIsABodyError) {
  ScriptedServer srv;
  ScriptedAnswer cut = Reply(200, "OK", std::string(1000, 'b'));
  cut.closeAfter = 10;
  srv.Push(cut);
  http::Client client(5s);
  Collected got;
  auto r = client.Do(post(srv.URL("/x")), got.sink());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->code, 200);
  ASSERT_TRUE(r->bodyError);
  EXPECT_NE(r->bodyError->text().find("Transferred a partial file"), std::string::npos) << r->bodyError->text();
  EXPECT_EQ(got.body, std::string(10, 'b'));
}

TEST(Client, SinkMayStopReadingEarly) {
  ScriptedServer srv;
  srv.Push(Reply(500, "Internal Server Error", std::string(100000, 'e')));
  http::Client client(5s);
  std::string kept;
  auto r = client.Do(post(srv.URL("/x")), [&](const char* d, size_t n) {
    kept.append(d, std::min(n, 10 - kept.size()));
    return kept.size() < 10;
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, "500 Internal Server Error");
  EXPECT_FALSE(r->bodyError);
  EXPECT_EQ(kept, std::string(10, 'e'));
}

TEST(Client, CancellationAbandonsTheExchange) {
  ScriptedServer srv;
  ScriptedAnswer slow = Reply(200, "OK");
  slow.delay = 10s;
  srv.Push(slow);
  base::Cancel cancel;
  std::thread firer([&] {
    std::this_thread::sleep_for(100ms);
    cancel.Fire();
  });
  http::Client client(30s);
  auto r = client.Do(post(srv.URL("/x")), {}, &cancel);
  firer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Cancel::Err()));
  EXPECT_EQ(r.error().text(), "Post \"" + srv.URL("/x") + "\": context canceled");

  // Fired before the start: nothing is sent.
  auto again = client.Do(post(srv.URL("/y")), {}, &cancel);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::Cancel::Err()));
  EXPECT_EQ(srv.Requests().size(), 1u);
}

}  // namespace
