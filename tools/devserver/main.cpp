// kelvane-devserver: a small stand-in for the storage service, on loopback only. It takes
// uploads (storing them under --root), answers the token probe, and serves published builds.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "service.h"

namespace {

const char* kUsage =
    "usage: kelvane-devserver --listen 127.0.0.1:PORT --root DIR [--token-file FILE] [--token DOMAIN=TOKEN]... [--builds DIR]\n"
    "                         [--cert FILE --key FILE] [--delay-ms N [--delay-first N]] [--script CODES] [--status-for TEXT=CODE]...\n"
    "                         [--retry-after VALUE] [--accept-any-name] [--discard] [--verbose]\n";

const char* kHelp =
    "\n"
    "A local stand-in for the kelvane storage service, for tests, the demo and benchmarks.\n"
    "It listens on loopback only and prints its URL as its first line; Ctrl-C stops it.\n"
    "\n"
    "  --listen HOST:PORT      where to listen (a loopback address; port 0 picks a free one)\n"
    "  --root DIR              uploads are stored as DIR/<domain>/<alias>\n"
    "  --token DOMAIN=TOKEN    accept TOKEN for DOMAIN (repeatable; none: any token is accepted)\n"
    "  --token-file FILE       DOMAIN=TOKEN lines, kept out of the process listing\n"
    "  --builds DIR            published builds served under /tools\n"
    "  --cert FILE --key FILE  HTTPS with this certificate and key\n"
    "  --delay-ms N            wait N milliseconds before each upload's answer\n"
    "  --delay-first N         ... before the answers of the first N uploads only\n"
    "  --script CODES          answer the first uploads with these statuses (200: as usual)\n"
    "  --status-for TEXT=CODE  answer CODE to every upload whose alias contains TEXT\n"
    "  --retry-after VALUE     send Retry-After: VALUE with scripted answers\n"
    "  --accept-any-name       store names the service refuses (default: 400, as the service)\n"
    "  --discard               read uploads, store nothing\n"
    "  --verbose               one line per request on standard error\n"
    "  -h, --help              this text\n";

// Sized for a hundred parallel uploaders plus the odd probe, each keeping its connection
// (a kept connection holds its worker until it is closed or idle too long).
constexpr size_t kMaxWorkers = 512;
constexpr int kBacklog = 1024;

// A thread pool that starts a worker only when no idle one is left, up to a cap. Tests start
// and stop many servers that each see a handful of connections; starting and joining hundreds
// of threads every time would cost more than the tests themselves (much more under ASan).
class GrowingPool : public httplib::TaskQueue {
 public:
  explicit GrowingPool(size_t max) : max_(max) {}
  ~GrowingPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(fn));
    if (idle_ < jobs_.size() && threads_.size() < max_) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // Out of threads for now: the job waits for a worker that is already running.
      }
    }
    cv_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();  // only this thread adds to threads_ by now
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping, and nothing left to finish
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// The library listens with a tiny accept queue; a burst of parallel connects would then be
// refused or delayed by SYN retries. Listening again on the bound socket widens it.
template <class Base>
class TunedServer : public Base {
 public:
  using Base::Base;
  bool WidenBacklog(int n) { return ::listen(this->svr_sock_, n) == 0; }
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf("%s%s", kUsage, kHelp);
      return 0;
    }
  }
  devserver::Options opts;
  std::string err;
  if (!devserver::ParseOptions(argc, argv, opts, err)) {
    std::fprintf(stderr, "kelvane-devserver: %s\n%s", err.c_str(), kUsage);
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(opts.root, ec);
  if (ec) {
    std::fprintf(stderr, "kelvane-devserver: cannot create %s: %s\n", opts.root.c_str(), ec.message().c_str());
    return 1;
  }

  // Blocked before any thread starts, so every thread inherits the mask and only the waiter
  // below ever receives these.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::unique_ptr<httplib::Server> svr;
  std::function<bool(int)> widenBacklog;
  const bool tls = !opts.cert.empty();
  if (tls) {
    auto s = std::make_unique<TunedServer<httplib::SSLServer>>(opts.cert.c_str(), opts.key.c_str());
    widenBacklog = [p = s.get()](int n) { return p->WidenBacklog(n); };
    svr = std::move(s);
  } else {
    auto s = std::make_unique<TunedServer<httplib::Server>>();
    widenBacklog = [p = s.get()](int n) { return p->WidenBacklog(n); };
    svr = std::move(s);
  }
  if (!svr->is_valid()) {
    std::fprintf(stderr, "kelvane-devserver: cannot load certificate %s or key %s\n", opts.cert.c_str(), opts.key.c_str());
    return 1;
  }
  svr->new_task_queue = [] { return new GrowingPool(kMaxWorkers); };
  svr->set_tcp_nodelay(true);  // accepted sockets inherit it from the listener
  svr->set_keep_alive_max_count(1000000);
  svr->set_keep_alive_timeout(10);
  // Clients stream bodies at the pace they read their files; do not cut a slow one short.
  svr->set_read_timeout(120);
  svr->set_write_timeout(120);

  devserver::Service service(opts);
  service.Install(*svr);

  int port = opts.listenPort;
  if (port == 0) {
    port = svr->bind_to_any_port(opts.listenHost);
  } else if (!svr->bind_to_port(opts.listenHost, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "kelvane-devserver: cannot listen on %s:%d\n", opts.listenHost.c_str(), opts.listenPort);
    return 1;
  }
  if (!widenBacklog(kBacklog)) {
    std::perror("kelvane-devserver: listen");
    return 1;
  }

  std::string host = opts.listenHost.find(':') != std::string::npos ? "[" + opts.listenHost + "]" : opts.listenHost;
  std::printf("%s://%s:%d\n", tls ? "https" : "http", host.c_str(), port);
  std::fflush(stdout);

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::atomic<bool> stopping{false};
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    stopping = true;
    service.Stop();
    // The signal may come before the accept loop runs; keep asking until it has ended. Open
    // keep-alive connections could hold the workers for seconds, so give up waiting soon:
    // nothing is lost, since an upload only shows under its alias once it is complete.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::unique_lock<std::mutex> lock(mu);
    while (!done) {
      if (svr->is_running()) svr->stop();
      if (std::chrono::steady_clock::now() >= deadline) std::_Exit(0);
      cv.wait_for(lock, std::chrono::milliseconds(20));
    }
  });

  bool ok = stopping ? true : svr->listen_after_bind();
  if (!ok && !stopping) std::fprintf(stderr, "kelvane-devserver: the accept loop failed\n");
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_all();
  if (!stopping) pthread_kill(waiter.native_handle(), SIGTERM);  // release it from sigwait
  waiter.join();
  return ok || stopping ? 0 : 1;
}
