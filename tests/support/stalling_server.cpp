/*
 * Serves a checksum list in full but lets other downloads hang partway, to test how a client copes
 * with a stalled transfer. An accept thread starts a serving thread per connection, and these wait
 * on their socket together with a stop pipe. The destructor writes one byte to that pipe; no
 * thread reads it, so it stays readable and wakes them all.
 */
#include "support/stalling_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

namespace {

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Waits until `fd` is readable or the stop pipe says the server is going; false on stop.
bool waitReadable(int fd, int stopFd) {
  struct pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, 2, -1);
    // A failed poll, such as one interrupted by a signal, is tried again.
    if (r < 0) continue;
    // Checked first, so stopping wins when both descriptors are ready.
    if (p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

}  // namespace

StallingServer::StallingServer(std::string checksums, size_t announced, size_t sent)
    : checksums_(std::move(checksums)), announced_(announced), sent_(sent) {
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, once the socket is listening and the port is known.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

StallingServer::~StallingServer() {
  (void)!::write(stopPipe_[1], "x", 1);
  // The accept thread goes first: it is what fills conns_ and fds_, which have no lock, so they
  // can be walked once it has ended.
  acceptor_.join();
  for (std::thread& t : conns_) t.join();
  // Closed after the joins, so no serving thread is left using these descriptors.
  for (int fd : fds_) ::close(fd);
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

std::string StallingServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void StallingServer::acceptLoop() {
  // A bounded number of connections: a test needs a handful.
  for (int i = 0; i < 64; ++i) {
    if (!waitReadable(listenFd_, stopPipe_[0])) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // serve returns without closing the socket, so it stays open until the destructor runs.
    fds_.push_back(fd);
    conns_.emplace_back([this, fd] { serve(fd); });
  }
}

void StallingServer::serve(int fd) {
  std::string buf;
  for (int requests = 0; requests < 100; ++requests) {
    size_t end;
    // A request ends at its blank line; bodies are not read, so this suits requests without one,
    // such as GET.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!waitReadable(fd, stopPipe_[0])) return;
      char tmp[4096];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      buf.append(tmp, static_cast<size_t>(n));
    }
    std::string line = buf.substr(0, buf.find("\r\n"));
    // Bytes after the blank line stay in the buffer as the start of the next request.
    buf.erase(0, end + 4);
    // "GET /v1/checksums.txt HTTP/1.1" is cut down to "/v1/checksums.txt" in two steps.
    std::string path = line.substr(line.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    const std::string name = "checksums.txt";
    // The length is compared first, because the subtraction would wrap for a path shorter than the
    // name.
    if (path.size() >= name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0) {
      if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(checksums_.size()) + "\r\n\r\n" +
                           checksums_)) {
        return;
      }
      continue;
    }
    stalled_++;
    // With announced_ 100 and sent_ 10, the client gets ten bytes and waits for 90 that do not
    // come.
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced_) + "\r\n\r\n" +
                    std::string(sent_, 'b'));
    // And then nothing, until the server goes.
    struct pollfd p {stopPipe_[0], POLLIN, 0};
    // Loops over interrupted polls and leaves the stop byte in the pipe for the other threads.
    while (::poll(&p, 1, -1) <= 0) {
    }
    return;
  }
}

}  // namespace testsupport
