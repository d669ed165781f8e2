#pragma once
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

/// An HTTP/1.1 server on 127.0.0.1 (a free port) for downloads that never finish. A GET whose
/// path ends in "checksums.txt" gets `checksums` (200, keep-alive); any other GET gets a 200
/// head announcing `announced` bytes, then `sent` bytes of them, and then nothing at all until
/// the server is destroyed (which closes every connection and joins its threads).
class StallingServer {
 public:
  StallingServer(std::string checksums, size_t announced, size_t sent);
  ~StallingServer();
  StallingServer(const StallingServer&) = delete;
  StallingServer& operator=(const StallingServer&) = delete;

  /// "http://127.0.0.1:<port>" followed by `path`.
  std::string URL(const std::string& path = "") const;
  /// How many stalled answers were started.
  int Stalled() const { return stalled_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  std::string checksums_;
  size_t announced_, sent_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> stalled_{0};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;
};

}  // namespace testsupport
