/*
 * Plays scripted HTTP answers to a client under test and records what it sent. One thread accepts
 * connections and hands them to serving threads; these parse a request head, take the next answer
 * from the shared script, and let its fields decide how much of the body is read and when the
 * reply goes out. One mutex guards the script, the records, the open descriptors and the stop
 * flag. Destruction sets the flag, shuts the sockets down to wake blocked threads, then joins
 * them. ParseSinglePart works apart from the server, on a recorded request.
 */
#include "support/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <thread>

#include "base/strings.h"

namespace testsupport {
namespace {

// Buffered reads from one connection socket.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}

  // Reads more bytes; false on end of stream, error or when nothing came for `timeoutMs`.
  bool fill(int timeoutMs = 30000) {
    // While this sleeps, data piles up in the socket buffers, which slows a client sending a large
    // body.
    if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  bool readLine(std::string* line, int timeoutMs = 30000) {
    size_t pos;
    while ((pos = buf_.find("\r\n")) == std::string::npos) {
      // Gives up once more than 1 MiB is buffered without a line end.
      if (buf_.size() > (1 << 20) || !fill(timeoutMs)) return false;
    }
    *line = buf_.substr(0, pos);
    buf_.erase(0, pos + 2);
    return true;
  }
  bool readN(size_t n, std::string* out, int timeoutMs = 30000) {
    while (buf_.size() < n) {
      if (!fill(timeoutMs)) {
        // Hands over what did arrive, so a body that was cut short is still recorded up to that
        // point.
        out->append(buf_);
        buf_.clear();
        return false;
      }
    }
    out->append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }
  bool empty() const { return buf_.empty(); }
  void setPause(std::chrono::milliseconds p) { pause_ = p; }

 private:
  int fd_;
  std::chrono::milliseconds pause_{0};
  std::string buf_;
};

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a signal
    // that would end the test program.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) { return base::ToLowerASCII(a) == base::ToLowerASCII(b); }

// Reads the body announced by the head into r->body; false when it did not arrive whole.
bool readBody(Conn& c, RecordedRequest* r, int timeoutMs) {
  // Looked at before Content-Length, since chunked framing overrides a length in HTTP/1.1.
  auto te = r->Header("Transfer-Encoding");
  if (te && iequals(*te, "chunked")) {
    r->chunked = true;
    for (;;) {
      std::string line;
      if (!c.readLine(&line, timeoutMs)) return false;
      // The size is hexadecimal and may be followed by an extension: "1a;x=y" gives 26.
      size_t size = std::strtoul(line.substr(0, line.find(';')).c_str(), nullptr, 16);
      if (size == 0) {
        // Trailers up to the empty line.
        do {
          if (!c.readLine(&line, timeoutMs)) return false;
        } while (!line.empty());
        return true;
      }
      if (!c.readN(size, &r->body, timeoutMs)) return false;
      std::string crlf;
      if (!c.readN(2, &crlf, timeoutMs) || crlf != "\r\n") return false;
    }
  }
  if (auto cl = r->Header("Content-Length")) return c.readN(std::strtoull(cl->c_str(), nullptr, 10), &r->body, timeoutMs);
  // With neither header the request has no body, as with a simple GET, and counts as complete.
  return true;
}

std::string answerHead(const ScriptedAnswer& a) {
  std::string out = "HTTP/1.1 " + std::to_string(a.code);
  if (!a.reason.empty()) out += " " + a.reason;
  out += "\r\n";
  bool sized = false;
  for (const auto& h : a.headers) {
    out += h + "\r\n";
    std::string lower = base::ToLowerASCII(h);
    // A scripted header that frames the body itself suppresses the computed length, so a test can
    // announce a length that differs from the body.
    if (base::HasPrefix(lower, "content-length:") || base::HasPrefix(lower, "transfer-encoding:")) sized = true;
  }
  if (!sized) out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  if (a.close || (a.beforeBody && !a.ignoreBody)) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

}  // namespace

ScriptedAnswer Reply(int code, std::string reason, std::string body) {
  ScriptedAnswer a;
  a.code = code;
  a.reason = std::move(reason);
  a.body = std::move(body);
  return a;
}

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::string RecordedRequest::Path() const { return target.substr(0, target.find('?')); }

std::string RecordedRequest::Query() const {
  size_t q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

std::optional<MultipartPart> ParseSinglePart(const RecordedRequest& r, std::string* why) {
  auto fail = [&](std::string reason) -> std::optional<MultipartPart> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  auto ct = r.Header("Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  if (!ct || !base::HasPrefix(*ct, prefix)) return fail("Content-Type is not multipart/form-data with a boundary");
  MultipartPart part;
  part.boundary = ct->substr(prefix.size());
  std::string open = "--" + part.boundary + "\r\n";
  std::string close = "\r\n--" + part.boundary + "--\r\n";
  const std::string& b = r.body;
  if (!base::HasPrefix(b, open)) return fail("body does not start with the opening boundary");
  // The size check keeps the two boundary lines from overlapping, so the subtractions of
  // close.size() below cannot wrap.
  if (b.size() < open.size() + close.size() || !base::HasSuffix(b, close)) return fail("body does not end with the closing boundary");
  // The search starts at the opening line's own CR LF, so a part without header lines is found
  // too. For the body "--B\r\n\r\nhi\r\n--B--\r\n" it starts and matches at 3, the head is empty
  // and the content "hi" starts at 7.
  size_t headEnd = b.find("\r\n\r\n", open.size() - 2);
  if (headEnd == std::string::npos || headEnd + 4 > b.size() - close.size()) {
    return fail("part has no header block");
  }
  std::string head = b.substr(open.size(), headEnd + 2 - open.size());
  // The head keeps the CR LF of its last line, so find succeeds in each round.
  for (size_t pos = 0; pos < head.size();) {
    size_t e = head.find("\r\n", pos);
    part.headerLines.push_back(head.substr(pos, e - pos));
    pos = e + 2;
  }
  part.content = b.substr(headEnd + 4, b.size() - close.size() - (headEnd + 4));
  // This also refuses content that merely happens to contain the boundary marker.
  if (part.content.find("--" + part.boundary) != std::string::npos) return fail("more than one part");
  return part;
}

ScriptedServer::ScriptedServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 128) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("bind/listen on 127.0.0.1 failed");
  }
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
  {
    // Flag and shutdowns share one lock: a connection accepted after this finds the flag set in
    // acceptLoop and is closed instead of served.
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  // Shutting down the listener makes accept4 fail and the loop return. This join comes before
  // threads_ is taken, because the accept thread is what adds to it.
  acceptThread_.join();
  ::close(listenFd_);
  std::vector<std::thread> threads;
  {
    // Taken out under the lock but joined without it: serve locks mu_ on its way out, so joining
    // with it held would deadlock.
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void ScriptedServer::Push(ScriptedAnswer a) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(a));
}

void ScriptedServer::Push(std::vector<ScriptedAnswer> as) {
  for (auto& a : as) Push(std::move(a));
}

void ScriptedServer::SetDefault(ScriptedAnswer a) {
  std::lock_guard lock(mu_);
  default_ = std::move(a);
}

std::string ScriptedServer::URL(std::string_view pathAndQuery) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(pathAndQuery);
}

std::vector<RecordedRequest> ScriptedServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int ScriptedServer::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

ScriptedAnswer ScriptedServer::next() {
  std::lock_guard lock(mu_);
  if (script_.empty()) return default_;
  ScriptedAnswer a = std::move(script_.front());
  script_.pop_front();
  return a;
}

bool ScriptedServer::sleepUnlessStopped(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // wait_for returns the stop flag, so the result is true after the full delay and false as soon
  // as the server stops.
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

void ScriptedServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // ECONNABORTED means that one client left before it was accepted; the listener itself still
      // works.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Descriptor and thread are registered under the same lock as the stop check, so the
    // destructor sees both or neither.
    int n = ++connections_;
    openFds_.push_back(fd);
    threads_.emplace_back([this, fd, n] { serve(fd, n); });
  }
}

void ScriptedServer::serve(int fd, int connection) {
  Conn c(fd);
  for (;;) {
    RecordedRequest r;
    r.connection = connection;
    std::string line;
    if (!c.readLine(&line)) break;
    {
      auto parts = base::Split(line, ' ');
      // A request line without exactly three parts ends the connection, with no answer used up and
      // nothing recorded.
      if (parts.size() != 3) break;
      r.method = parts[0];
      r.target = parts[1];
      r.version = parts[2];
    }
    bool headOk = true;
    for (;;) {
      if (!c.readLine(&line)) {
        headOk = false;
        break;
      }
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      r.headers.emplace_back(line.substr(0, colon), std::string(base::TrimSpace(std::string_view(line).substr(colon + 1))));
    }
    if (!headOk) break;

    // Taken when the head is complete, before the body, so with parallel connections the script is
    // dealt out in the order the heads arrive.
    ScriptedAnswer a = next();
    auto record = [&] {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    };
    // Stays set until the next request's answer replaces it, so it also slows the reading of that
    // request's head.
    c.setPause(a.readPause);
    if (a.stallAfter) {
      // These bytes are thrown away, so the request is recorded with an empty body and complete
      // left false.
      std::string ignored;
      c.readN(*a.stallAfter, &ignored, 5000);
      record();
      // The hour stands for "until the server stops"; the destructor's notify ends it early.
      sleepUnlessStopped(std::chrono::hours(1));
      break;
    }
    if (a.beforeBody) {
      if (!sleepUnlessStopped(a.delay)) break;
      sendAll(fd, answerHead(a) + a.body);
      if (a.closeBeforeBody) {
        record();
        break;
      }
      if (a.ignoreBody) {
        record();
        sleepUnlessStopped(std::chrono::hours(1));
        break;
      }
      // Keep reading so the client sees the answer rather than a reset; a client that gives up
      // on the body closes its end.
      r.complete = readBody(c, &r, 5000);
      // Recorded after the answer went out, so a client can have its answer before Requests()
      // shows the request.
      record();
      break;
    }
    r.complete = readBody(c, &r, 30000);
    // Recorded before the answer, so a client that has been answered finds its request in
    // Requests().
    record();
    if (!r.complete) break;
    if (!sleepUnlessStopped(a.delay)) break;
    if (a.dropAnswer) break;
    if (!a.raw.empty()) {
      sendAll(fd, a.raw);
      break;
    }
    std::string head = answerHead(a);
    if (a.closeAfter) {
      // The head still counts the full body: "hello" with closeAfter 2 announces 5 bytes and sends
      // "he".
      sendAll(fd, head + a.body.substr(0, *a.closeAfter));
      break;
    }
    if (!sendAll(fd, head + a.body) || a.close) break;
  }
  std::lock_guard lock(mu_);
  // Removed before closing, under the lock, so the destructor cannot shut down a descriptor number
  // that has since been reused.
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  ::close(fd);
}

}  // namespace testsupport
