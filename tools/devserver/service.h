#pragma once
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace devserver {

/// What the command line asked for.
struct Options {
  std::string listenHost = "127.0.0.1";
  int listenPort = 0;
  std::string root;                                   // uploads land in root/<domain>/<alias>
  std::string builds;                                 // served under /tools; "" = nothing published
  std::map<std::string, std::string> tokens;          // domain -> token; empty = no authorisation
  std::string cert, key;                              // both set = HTTPS
  int delayMs = 0;                                    // pause before every upload answer
  int delayFirst = -1;                                // ... or only the first N of them; -1 = all
  std::vector<int> script;                            // answers of the first uploads, 200 = normal
  std::vector<std::pair<std::string, int>> statusFor; // alias substring -> forced answer
  std::string retryAfter;                             // Retry-After of scripted answers; "" = none
  bool acceptAnyName = false;                         // store names the service refuses
  bool discard = false;                               // read bodies, store nothing
  bool verbose = false;                               // one stderr line per request
};

/// Parses argv into `opts`; on a usage error returns false and sets `err`.
bool ParseOptions(int argc, char** argv, Options& opts, std::string& err);

/// The request handlers of the service, bound to one httplib server.
class Service {
 public:
  explicit Service(Options opts) : opts_(std::move(opts)) {}
  /// Registers the upload and published-builds routes on `svr`.
  void Install(httplib::Server& svr);
  /// Cuts the answer delays short, now and for later uploads, so that a server asked to stop
  /// ends at once instead of waiting for its delayed answers.
  void Stop();

 private:
  struct Answer {
    int status;
    std::string body;
    std::string contentType;
    bool scripted = false;  // from --script or --status-for
  };
  Answer upload(const httplib::Request& req, const httplib::ContentReader& reader);
  void tools(const httplib::Request& req, httplib::Response& res);
  /// The next scripted answer, or 200 once the script is used up.
  int nextScripted();

  Options opts_;
  std::atomic<size_t> scriptPos_{0};
  std::atomic<int> delayed_{0};
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;
};

/// True for a relative slash path whose segments are all non-empty and none is "." or "..",
/// so that joining it below a folder can never leave that folder.
bool IsContainedPath(const std::string& rel);

/// The text as a JSON string literal.
std::string JSONQuote(const std::string& s);

}  // namespace devserver
