// bench_sink: a loopback HTTP/1.1 sink for the upload endpoint, built for speed.
//
// POST /v1/upload   reads the whole body (Content-Length or chunked), checks the
//                   single-part multipart/form-data framing, answers 201 (or the
//                   status given with --status) only after the last body byte.
// GET  /stats       counters as one JSON line.
// POST /reset       the counters as JSON, then sets them to zero (GET works too).
// anything else     404 after the body has been read.
//
// One epoll loop per thread (SO_REUSEPORT), keep-alive, pipelining,
// "Expect: 100-continue" answered at once. On SIGINT/SIGTERM the counters are
// printed as one JSON line on standard output and the process exits.
//
// Usage: bench_sink [--host 127.0.0.1] [--port 0] [--port-file F] [--threads 1]
//             [--status 201]
// Only loopback addresses are accepted for --host.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// Shared by all worker threads without a lock: each field is atomic on its own, but the set as a
// whole is not a snapshot. The upload fields are raised together in finish_request once the last
// body byte is in, so an upload cut off halfway leaves no trace in them.
struct Counters {
  std::atomic<uint64_t> requests{0};       // complete requests of any kind
  std::atomic<uint64_t> uploads{0};        // complete POST /v1/upload
  std::atomic<uint64_t> body_bytes{0};     // decoded body bytes of uploads
  std::atomic<uint64_t> file_bytes{0};     // bytes inside the multipart part
  std::atomic<uint64_t> multipart_ok{0};   // uploads with valid single-part framing
  std::atomic<uint64_t> multipart_bad{0};  // uploads without it
  std::atomic<uint64_t> chunked{0};        // uploads sent with chunked coding
  std::atomic<uint64_t> query_ok{0};       // uploads with alias= and domain_name=
  std::atomic<uint64_t> auth_ok{0};        // uploads with "Authorization: Token ..."
  std::atomic<uint64_t> expect_continue{0};
  std::atomic<uint64_t> connections{0};    // accepted connections
  std::atomic<uint64_t> bad_requests{0};   // unparsable requests (answered 400)
};

Counters g_c;
// Written while main parses the arguments, before a worker thread exists, and only read
// afterwards, so a plain int is enough.
int g_status = 201;

// Relaxed order suffices because no thread uses a counter to decide whether other data is ready;
// only the sums matter.
void add(std::atomic<uint64_t>& a, uint64_t v) { a.fetch_add(v, std::memory_order_relaxed); }

// With reset, each counter is swapped for zero in one atomic step, so an increment from another
// thread lands either in this report or in the next, never in both and never lost. Requests that
// finish during the reads may still show in some fields and not in others.
std::string stats_json(bool reset) {
  auto rd = [reset](std::atomic<uint64_t>& a) {
    return reset ? a.exchange(0, std::memory_order_relaxed) : a.load(std::memory_order_relaxed);
  };
  char buf[768];
  // Order of reads is fixed; each counter is read (and possibly zeroed) once.
  uint64_t req = rd(g_c.requests), up = rd(g_c.uploads), bb = rd(g_c.body_bytes),
           fb = rd(g_c.file_bytes), mok = rd(g_c.multipart_ok), mbad = rd(g_c.multipart_bad),
           ch = rd(g_c.chunked), q = rd(g_c.query_ok), au = rd(g_c.auth_ok),
           ex = rd(g_c.expect_continue), co = rd(g_c.connections), bad = rd(g_c.bad_requests);
  snprintf(buf, sizeof buf,
           "{\"requests\":%llu,\"uploads\":%llu,\"body_bytes\":%llu,\"file_bytes\":%llu,"
           "\"multipart_ok\":%llu,\"multipart_bad\":%llu,\"chunked\":%llu,\"query_ok\":%llu,"
           "\"auth_ok\":%llu,\"expect_continue\":%llu,\"connections\":%llu,\"bad_requests\":%llu}",
           (unsigned long long)req, (unsigned long long)up, (unsigned long long)bb,
           (unsigned long long)fb, (unsigned long long)mok, (unsigned long long)mbad,
           (unsigned long long)ch, (unsigned long long)q, (unsigned long long)au,
           (unsigned long long)ex, (unsigned long long)co, (unsigned long long)bad);
  return buf;
}

// ASCII-style comparison for header names and tokens. The casts to unsigned char matter: tolower
// has undefined behaviour for negative values, which a plain char can hold.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i])) return false;
  return true;
}

// The result points into the caller's bytes, so it must not outlive them. A trailing CR is dropped
// too, which feed relies on when it has cut a chunk-size line at the LF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// boundary parameter of a multipart Content-Type, or empty
std::string boundary_of(std::string_view ct) {
  size_t semi = ct.find(';');
  if (semi == std::string_view::npos) return {};
  if (!iequals(trim(ct.substr(0, semi)), "multipart/form-data")) return {};
  std::string_view rest = ct.substr(semi + 1);
  while (!rest.empty()) {
    size_t next = rest.find(';');
    std::string_view p = trim(rest.substr(0, next));
    size_t eq = p.find('=');
    if (eq != std::string_view::npos && iequals(trim(p.substr(0, eq)), "boundary")) {
      std::string_view v = trim(p.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + 1);
  }
  return {};
}

// Applied while the end of the header block has not been seen yet; going over it makes feed return
// false, which ends in a 400.
constexpr size_t kMaxHeader = 64 * 1024;
constexpr size_t kHeadKeep = 8192;  // first body bytes kept to check the part's header

// State of one client connection, kept between reads because a request can be split at any byte.
// One object serves many requests in turn: start_request fills the request fields, and
// finish_request returns st to HEADERS and empties the buffers for the next one.
struct Conn {
  int fd = -1;
  enum St { HEADERS, BODY_LEN, CHUNK_SIZE, CHUNK_DATA, CHUNK_CRLF, TRAILERS } st = HEADERS;
  std::string hdr;      // header bytes collected so far (HEADERS, CHUNK_SIZE, TRAILERS lines)
  // Bytes still due in the current body or chunk. In CHUNK_CRLF it is reused as a small state: 2
  // means nothing seen yet, 1 means the CR has been read.
  uint64_t remaining = 0;
  // current request
  bool keepalive = true;
  bool upload = false;
  bool is_chunked = false;
  std::string method, target;
  std::string boundary;
  std::string head;  // first kHeadKeep body bytes
  // Sized for the longest closing delimiter: CRLF, two dashes, the boundary, two dashes and CRLF
  // add exactly 8 bytes to the boundary's length.
  std::string tail;  // last boundary.size()+8 body bytes
  uint64_t body = 0;
  bool query_ok = false, auth_ok = false;
  std::string out;  // response bytes not yet written
  bool close_after_write = false;
};

// Everything here belongs to one thread, so no locking is needed. The read buffer is shared by all
// of the worker's connections, which works because feed consumes or copies every byte before the
// next recv overwrites it.
struct Worker {
  int ep = -1;
  int lfd = -1;
  // Keyed by descriptor. The unique_ptr keeps a Conn at the same address when the map rehashes, so
  // raw Conn pointers stay valid until close_conn erases the entry.
  std::unordered_map<int, std::unique_ptr<Conn>> conns;
  std::vector<char> buf = std::vector<char>(256 * 1024);
};

// Destroys the Conn, so callers must not touch c afterwards. The map entry has to go along with
// the descriptor, because the kernel may hand the same number to the next accepted connection and
// emplace would not replace an old entry.
void close_conn(Worker& w, Conn* c) {
  epoll_ctl(w.ep, EPOLL_CTL_DEL, c->fd, nullptr);
  close(c->fd);
  w.conns.erase(c->fd);
}

// false: connection must be closed
bool flush_out(Worker& w, Conn* c) {
  while (!c->out.empty()) {
    ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c->out.erase(0, (size_t)n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT;
      ev.data.fd = c->fd;
      epoll_ctl(w.ep, EPOLL_CTL_MOD, c->fd, &ev);
      return true;
    }
    return false;
  }
  epoll_event ev{};
  // Write interest is dropped once the queue is empty. epoll is level-triggered here, so leaving
  // EPOLLOUT set would wake the thread constantly for an idle, writable socket.
  ev.events = EPOLLIN;
  ev.data.fd = c->fd;
  epoll_ctl(w.ep, EPOLL_CTL_MOD, c->fd, &ev);
  return !c->close_after_write;
}

// Only queues the answer in c->out; on_readable sends it later. Answers to pipelined requests
// therefore gather in request order and can leave in a single send.
void respond(Conn* c, int code, const char* reason, const std::string& body, bool close) {
  char h[256];
  int n = snprintf(h, sizeof h,
                   "HTTP/1.1 %d %s\r\nContent-Length: %zu\r\n%s%s\r\n", code, reason, body.size(),
                   body.empty() ? "" : "Content-Type: application/json\r\n",
                   close ? "Connection: close\r\n" : "");
  c->out.append(h, (size_t)n);
  c->out.append(body);
  if (close) c->close_after_write = true;
}

const char* reason_of(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Needed because --status accepts any code from 100 to 599.
    default: return "Status";
  }
}

// Keeps memory per upload constant whatever the body size: it counts all bytes but stores just the
// start and the end, which is what the framing check needs. Bodies of other requests are counted
// and dropped.
void body_bytes(Conn* c, const char* p, size_t n) {
  if (n == 0) return;
  c->body += n;
  if (!c->upload) return;
  if (c->head.size() < kHeadKeep) c->head.append(p, std::min(n, kHeadKeep - c->head.size()));
  size_t keep = c->boundary.size() + 8;
  // A piece at least as long as the window replaces it; a shorter one is appended and the front
  // trimmed. With boundary abc the window is 11 bytes, so 9 stored bytes plus 5 new ones make 14
  // and the oldest 3 are erased.
  if (n >= keep) {
    c->tail.assign(p + n - keep, keep);
  } else {
    c->tail.append(p, n);
    if (c->tail.size() > keep) c->tail.erase(0, c->tail.size() - keep);
  }
}

// Runs once per request, when its body is complete. The counters are raised before the answer is
// built, so the JSON from /stats or /reset already includes the request that asked for it.
void finish_request(Conn* c) {
  add(g_c.requests, 1);
  if (c->upload) {
    add(g_c.uploads, 1);
    add(g_c.body_bytes, c->body);
    if (c->is_chunked) add(g_c.chunked, 1);
    if (c->query_ok) add(g_c.query_ok, 1);
    if (c->auth_ok) add(g_c.auth_ok, 1);
    bool ok = false;
    if (!c->boundary.empty()) {
      std::string open = "--" + c->boundary + "\r\n";
      std::string close1 = "\r\n--" + c->boundary + "--\r\n";
      std::string close2 = "\r\n--" + c->boundary + "--";
      size_t hend = c->head.find("\r\n\r\n");
      // Length of the closing delimiter found at the end of the body, with or without its final
      // CRLF; 0 means neither form matched and the upload is counted as bad.
      size_t tl = 0;
      if (c->tail.size() >= close1.size() &&
          c->tail.compare(c->tail.size() - close1.size(), close1.size(), close1) == 0)
        tl = close1.size();
      else if (c->tail.size() >= close2.size() &&
               c->tail.compare(c->tail.size() - close2.size(), close2.size(), close2) == 0)
        tl = close2.size();
      if (c->head.compare(0, open.size(), open) == 0 && hend != std::string::npos && tl > 0) {
        std::string_view part(c->head.data(), hend);
        uint64_t hl = hend + 4;
        // The length test keeps the unsigned subtraction below from wrapping when the header's
        // blank line and the closing delimiter overlap. An empty file passes with exactly hl + tl
        // bytes.
        if (part.find("name=\"file\"") != std::string_view::npos && c->body >= hl + tl) {
          ok = true;
          // With boundary abc, a lone Content-Disposition: form-data; name="file" header and the
          // content hello, the body is 70 bytes: hl is 54, tl is 11, and 5 file bytes are counted.
          add(g_c.file_bytes, c->body - hl - tl);
        }
      }
    }
    add(ok ? g_c.multipart_ok : g_c.multipart_bad, 1);
  }
  // answer
  std::string_view path(c->target);
  path = path.substr(0, path.find('?'));
  if (c->upload) {
    respond(c, g_status, reason_of(g_status), "", !c->keepalive);
  } else if (path == "/stats" && c->method == "GET") {
    respond(c, 200, "OK", stats_json(false) + "\n", !c->keepalive);
  } else if (path == "/reset" && (c->method == "POST" || c->method == "GET")) {
    respond(c, 200, "OK", stats_json(true) + "\n", !c->keepalive);
  } else {
    respond(c, 404, "Not Found", "", !c->keepalive);
  }
  // Back to waiting for a header block, so bytes already received for a pipelined next request are
  // parsed by the same loop in feed.
  c->st = Conn::HEADERS;
  c->hdr.clear();
  c->head.clear();
  c->tail.clear();
  c->body = 0;
}

// Parses a complete header block in c->hdr (ending with CRLF CRLF). false: bad request.
bool start_request(Conn* c) {
  std::string_view h(c->hdr);
  size_t eol = h.find("\r\n");
  std::string_view line = h.substr(0, eol);
  // The target is what lies between the first and the last space. In GET /a HTTP/1.1 these are at
  // 3 and 6, so two characters from position 4 are taken; a line with fewer than two spaces is
  // refused.
  size_t s1 = line.find(' ');
  size_t s2 = line.rfind(' ');
  if (s1 == std::string_view::npos || s2 == s1) return false;
  c->method.assign(line.substr(0, s1));
  c->target.assign(line.substr(s1 + 1, s2 - s1 - 1));
  std::string_view ver = line.substr(s2 + 1);
  bool http10 = ver == "HTTP/1.0";
  if (!http10 && ver != "HTTP/1.1") return false;
  // HTTP/1.1 connections persist by default and HTTP/1.0 ones do not; a Connection header below
  // can override either.
  c->keepalive = !http10;
  c->is_chunked = false;
  bool has_len = false;
  uint64_t len = 0;
  bool expect = false;
  std::string ctype;
  c->auth_ok = false;
  size_t pos = eol + 2;
  while (pos < h.size()) {
    size_t e = h.find("\r\n", pos);
    if (e == std::string_view::npos || e == pos) break;
    std::string_view l = h.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = l.substr(0, colon), val = trim(l.substr(colon + 1));
    if (iequals(name, "content-length")) {
      if (val.empty()) return false;
      len = 0;
      for (char ch : val) {
        if (ch < '0' || ch > '9') return false;
        len = len * 10 + (uint64_t)(ch - '0');
      }
      has_len = true;
    } else if (iequals(name, "transfer-encoding")) {
      // only "chunked" (possibly last of a list) is supported
      if (val.size() >= 7 && iequals(val.substr(val.size() - 7), "chunked")) c->is_chunked = true;
      else return false;
    } else if (iequals(name, "connection")) {
      if (iequals(val, "close")) c->keepalive = false;
      else if (iequals(val, "keep-alive")) c->keepalive = true;
    } else if (iequals(name, "expect")) {
      if (iequals(val, "100-continue")) expect = true;
    } else if (iequals(name, "content-type")) {
      ctype.assign(val);
    } else if (iequals(name, "authorization")) {
      // The value is already trimmed, so a length above 6 means something follows the scheme word.
      // The token itself is not compared with anything.
      c->auth_ok = val.size() > 6 && val.substr(0, 6) == "Token ";
    }
  }
  std::string_view target(c->target);
  std::string_view path = target.substr(0, target.find('?'));
  c->upload = c->method == "POST" && path == "/v1/upload";
  c->boundary = c->upload ? boundary_of(ctype) : std::string();
  c->query_ok = false;
  if (c->upload && target.find('?') != std::string_view::npos) {
    // The added ampersand lets the first parameter match the same pattern as later ones, and keeps
    // a name such as xalias= from counting as alias=.
    std::string q = "&" + std::string(target.substr(target.find('?') + 1));
    c->query_ok = q.find("&alias=") != std::string::npos && q.find("&domain_name=") != std::string::npos;
  }
  c->body = 0;
  c->head.clear();
  c->tail.clear();
  if (expect) {
    add(g_c.expect_continue, 1);
    // Queued only when a body is to follow; without one the final answer is queued directly.
    if (c->is_chunked || (has_len && len > 0)) c->out.append("HTTP/1.1 100 Continue\r\n\r\n");
  }
  // The views h and line point into this buffer and must not be used past here.
  c->hdr.clear();
  // Chunked coding is tested first, so it takes precedence over a Content-Length sent along with
  // it.
  if (c->is_chunked) {
    c->st = Conn::CHUNK_SIZE;
  } else if (has_len && len > 0) {
    c->st = Conn::BODY_LEN;
    c->remaining = len;
  } else {
    finish_request(c);
  }
  return true;
}

// Consumes n bytes; false: protocol error (connection is answered 400 and closed).
bool feed(Conn* c, const char* p, size_t n) {
  while (n > 0) {
    switch (c->st) {
      case Conn::HEADERS: {
        size_t old = c->hdr.size();
        c->hdr.append(p, n);
        // The blank line may be split between reads, so the search backs up by three bytes, the
        // most of it that can already be stored.
        size_t from = old >= 3 ? old - 3 : 0;
        size_t e = c->hdr.find("\r\n\r\n", from);
        if (e == std::string::npos) {
          if (c->hdr.size() > kMaxHeader) return false;
          return true;
        }
        // Only the bytes of p that belong to the header are used up. With 100 stored bytes ending
        // in CR LF CR and a new LF, e is 97 and used is 1; the rest stays for the body.
        size_t used = e + 4 - old;
        c->hdr.resize(e + 4);
        p += used;
        n -= used;
        if (!start_request(c)) return false;
        break;
      }
      case Conn::BODY_LEN: {
        // Bytes beyond the declared length are left in p, as they start the next request.
        size_t k = (size_t)std::min<uint64_t>(c->remaining, n);
        body_bytes(c, p, k);
        p += k;
        n -= k;
        c->remaining -= k;
        if (c->remaining == 0) finish_request(c);
        break;
      }
      case Conn::CHUNK_SIZE:
      case Conn::TRAILERS: {
        const char* nl = (const char*)memchr(p, '\n', n);
        size_t k = nl ? (size_t)(nl - p) + 1 : n;
        c->hdr.append(p, k);
        p += k;
        n -= k;
        // hdr is emptied after each line, so this limits a single size or trailer line.
        if (c->hdr.size() > 4096) return false;
        // The line is incomplete: all input has been consumed and the part so far waits in hdr for
        // the next read.
        if (!nl) break;
        std::string_view line = trim(std::string_view(c->hdr).substr(0, c->hdr.size() - 1));
        if (c->st == Conn::TRAILERS) {
          bool empty = line.empty();
          c->hdr.clear();
          // An empty line ends the trailers and with them the request; other trailer lines are
          // ignored.
          if (empty) finish_request(c);
          break;
        }
        // Drops chunk extensions: 1a;x=y becomes 1a, which the loop below turns into 1, then 1 *
        // 16 + 10 = 26.
        line = line.substr(0, line.find(';'));
        line = trim(line);
        // Fifteen hex digits are at most 60 bits, so the size cannot overflow 64 bits.
        if (line.empty() || line.size() > 15) return false;
        uint64_t sz = 0;
        for (char ch : line) {
          int d = isdigit((unsigned char)ch) ? ch - '0'
                  : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10
                  : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10 : -1;
          if (d < 0) return false;
          sz = sz * 16 + (uint64_t)d;
        }
        c->hdr.clear();
        if (sz == 0) {
          c->st = Conn::TRAILERS;
        } else {
          c->st = Conn::CHUNK_DATA;
          c->remaining = sz;
        }
        break;
      }
      case Conn::CHUNK_DATA: {
        size_t k = (size_t)std::min<uint64_t>(c->remaining, n);
        body_bytes(c, p, k);
        p += k;
        n -= k;
        c->remaining -= k;
        if (c->remaining == 0) {
          c->st = Conn::CHUNK_CRLF;
          c->remaining = 2;
        }
        break;
      }
      case Conn::CHUNK_CRLF: {
        // expect "\r\n" (a bare "\n" is tolerated)
        char ch = *p;
        ++p;
        --n;
        if (ch == '\n') {
          c->st = Conn::CHUNK_SIZE;
        } else if (ch != '\r' || c->remaining != 2) {
          return false;
        } else {
          c->remaining = 1;
        }
        break;
      }
    }
  }
  return true;
}

// Reads at most 16 buffers per call so that one fast sender cannot hold up the worker's other
// connections. What is left in the socket is reported again by the next epoll_wait.
void on_readable(Worker& w, Conn* c) {
  for (int round = 0; round < 16; ++round) {
    ssize_t n = recv(c->fd, w.buf.data(), w.buf.size(), 0);
    if (n > 0) {
      if (!feed(c, w.buf.data(), (size_t)n)) {
        add(g_c.bad_requests, 1);
        respond(c, 400, "Bad Request", "", true);
        c->st = Conn::HEADERS;
        // One attempt to send the 400, behind any answers already queued; the connection is closed
        // whatever the result.
        flush_out(w, c);
        close_conn(w, c);
        return;
      }
      if (c->close_after_write) break;  // stop reading: answer and close
      // A short read suggests the socket is drained, which saves a recv that would likely return
      // EAGAIN. If more arrives, epoll reports it.
      if ((size_t)n < w.buf.size()) break;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    close_conn(w, c);  // EOF or error
    return;
  }
  if (!c->out.empty()) {
    if (!flush_out(w, c)) {
      close_conn(w, c);
      return;
    }
  } else if (c->close_after_write) {
    close_conn(w, c);
  }
}

// Returns a non-blocking listening socket, or -1. A colon in the host selects IPv6.
int make_listener(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Must be set before bind. It lets every worker bind its own socket to the same port, and the
  // kernel spreads new connections among them.
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons((uint16_t)port);
    if (inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1) return -1;
    rc = bind(fd, (sockaddr*)&a, sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return -1;
    rc = bind(fd, (sockaddr*)&a, sizeof a);
  }
  if (rc != 0 || listen(fd, 4096) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Asks the kernel for the port it actually assigned, needed when the socket was bound to port 0.
int bound_port(int fd) {
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  getsockname(fd, (sockaddr*)&ss, &sl);
  if (ss.ss_family == AF_INET6) return ntohs(((sockaddr_in6*)&ss)->sin6_port);
  return ntohs(((sockaddr_in*)&ss)->sin_port);
}

void run_worker(Worker* wp) {
  Worker& w = *wp;
  epoll_event evs[256];
  for (;;) {
    int n = epoll_wait(w.ep, evs, 256, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      perror("epoll_wait");
      return;
    }
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd == w.lfd) {
        // Accepts until the non-blocking listener has nothing more to give, so a burst of
        // connections costs one wakeup.
        for (;;) {
          int cfd = accept4(w.lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (cfd < 0) break;
          int one = 1;
          // Answers are small; without this, Nagle's algorithm could hold one back and distort the
          // measured latency.
          setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          auto c = std::make_unique<Conn>();
          c->fd = cfd;
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = cfd;
          epoll_ctl(w.ep, EPOLL_CTL_ADD, cfd, &ev);
          w.conns.emplace(cfd, std::move(c));
          add(g_c.connections, 1);
        }
        continue;
      }
      auto it = w.conns.find(fd);
      if (it == w.conns.end()) continue;
      Conn* c = it->second.get();
      if (evs[i].events & EPOLLOUT) {
        if (!flush_out(w, c)) {
          close_conn(w, c);
          // The Conn is gone, so the read step below must be skipped.
          continue;
        }
      }
      if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) on_readable(w, c);
    }
  }
}

// A check on the text alone; inet_pton in make_listener rejects names that merely start with 127.
bool loopback(const std::string& h) {
  return h.rfind("127.", 0) == 0 || h == "::1";
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", port_file;
  int port = 0, threads = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Captures i by reference, so taking the value also moves the argument loop past it.
    auto val = [&](void) -> std::string {
      if (i + 1 >= argc) {
        fprintf(stderr, "sink: %s needs a value\n", a.c_str());
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--host") host = val();
    else if (a == "--port") port = atoi(val().c_str());
    else if (a == "--port-file") port_file = val();
    else if (a == "--threads") threads = atoi(val().c_str());
    else if (a == "--status") g_status = atoi(val().c_str());
    else {
      fprintf(stderr,
              "usage: sink [--host 127.0.0.1] [--port 0] [--port-file F] [--threads 1] "
              "[--status 201]\n");
      return 2;
    }
  }
  if (host == "localhost") host = "127.0.0.1";
  if (!loopback(host)) {
    fprintf(stderr, "sink: only loopback addresses are served (got %s)\n", host.c_str());
    return 2;
  }
  if (threads < 1 || threads > 64 || g_status < 100 || g_status > 599) {
    fprintf(stderr, "sink: bad --threads or --status\n");
    return 2;
  }
  // Block the stop signals in every thread; main waits for them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Has to happen before the workers are created, because a new thread inherits the signal mask of
  // its creator. Otherwise a stop signal could end the process in a worker before the counters are
  // printed.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::unique_ptr<Worker>> ws;
  for (int t = 0; t < threads; ++t) {
    auto w = std::make_unique<Worker>();
    w->lfd = make_listener(host, port);
    if (w->lfd < 0) {
      fprintf(stderr, "sink: cannot listen on %s:%d: %s\n", host.c_str(), port, strerror(errno));
      return 1;
    }
    // With port 0 the first listener gets a free port from the kernel, and the others must then
    // ask for that same number.
    if (port == 0) port = bound_port(w->lfd);  // later threads share the same port
    w->ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = w->lfd;
    epoll_ctl(w->ep, EPOLL_CTL_ADD, w->lfd, &ev);
    ws.push_back(std::move(w));
  }
  if (!port_file.empty()) {
    // Written under another name and renamed, so a script polling for the file never reads it half
    // written. All listeners are already open here, so a client that sees the port can connect.
    std::string tmp = port_file + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f) {
      perror("sink: port file");
      return 1;
    }
    fprintf(f, "%d\n", port);
    fclose(f);
    rename(tmp.c_str(), port_file.c_str());
  }
  fprintf(stderr, "sink: listening on %s port %d, %d thread(s), answering %d\n", host.c_str(), port,
          threads, g_status);
  // The workers hold raw pointers into ws, which stays alive because main does not return after
  // this point.
  for (auto& w : ws) std::thread(run_worker, w.get()).detach();
  int sig = 0;
  sigwait(&set, &sig);
  printf("%s\n", stats_json(false).c_str());
  // _exit does not flush stdio buffers, so the line would be lost when output goes to a pipe or a
  // file. _exit is used because the detached workers are still running, and a normal return would
  // destroy the objects they use.
  fflush(stdout);
  _exit(0);
}
