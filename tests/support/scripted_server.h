#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

/// One answer the server gives to one request. By default: read the whole request, then
/// answer "HTTP/1.1 <code> <reason>" with the headers, a Content-Length and the body, and keep
/// the connection open for the next request.
struct ScriptedAnswer {
  int code = 200;
  std::string reason = "OK";          // left out of the status line when empty
  std::vector<std::string> headers;   // extra "Name: value" lines
  std::string body;
  std::chrono::milliseconds delay{0}; // wait this long before answering
  bool beforeBody = false;            // answer as soon as the request head is read; the body is
                                      // drained (and recorded) afterwards, then the connection closes
  bool ignoreBody = false;            // with beforeBody: never read the body and do not announce a
                                      // close; hold the connection until the server stops
  std::optional<size_t> closeAfter;   // send the head (announcing the full body) and only this
                                      // many body bytes, then close the connection
  bool dropAnswer = false;            // read the whole request, then close without answering
  bool closeBeforeBody = false;       // with beforeBody: close right after answering, reading nothing
  std::optional<size_t> stallAfter;   // read this many bytes of the body, then nothing more, and
                                      // hold the connection without answering until the server stops
  std::chrono::milliseconds readPause{0};  // pause before each read of the body (64 KiB at most)
  bool close = false;                 // say "Connection: close" and close after answering
  std::string raw;                    // when not empty: these exact bytes instead, then close
};

/// Shorthand: an answer with this status line and body.
ScriptedAnswer Reply(int code, std::string reason, std::string body = "");

/// One request as the server received it.
struct RecordedRequest {
  std::string method, target, version;                      // "POST", "/v1/upload?a=b", "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers; // in order, values trimmed
  std::string body;                                         // de-chunked
  bool chunked = false;                                     // sent with Transfer-Encoding: chunked
  bool complete = false;                                    // the whole body arrived
  int connection = 0;                                       // 1-based number of its connection

  /// The first value of a header (name case-insensitive), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  std::string Path() const;   // target before "?"
  std::string Query() const;  // target after "?", "" when none
};

/// The single part of a multipart/form-data body laid out as
/// "--B\r\n" <header lines> "\r\n" <content> "\r\n--B--\r\n".
struct MultipartPart {
  std::string boundary;                  // from the request's Content-Type
  std::vector<std::string> headerLines;  // the part's header lines, without CR LF
  std::string content;
};

/// Splits a request body that holds exactly one part in exactly that layout; on any other
/// layout returns nullopt and puts the reason into *why.
std::optional<MultipartPart> ParseSinglePart(const RecordedRequest& r, std::string* why = nullptr);

/// An HTTP/1.1 server on 127.0.0.1 (a free port) with a thread per connection, replaying
/// scripted answers in order (then the default answer) and recording every request. It never
/// sends "100 Continue". Destruction closes every connection and joins the threads.
///
///   ScriptedServer srv;
///   srv.Push(Reply(503, "Service Unavailable", "busy"));
///   ... post to srv.URL("/v1/upload") ...
///   auto reqs = srv.Requests();
class ScriptedServer {
 public:
  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  /// Appends answers to the script, one per coming request.
  void Push(ScriptedAnswer a);
  void Push(std::vector<ScriptedAnswer> as);
  /// The answer once the script has run out (at first: 200 OK, empty body).
  void SetDefault(ScriptedAnswer a);

  int port() const { return port_; }
  /// "http://127.0.0.1:<port>" followed by `pathAndQuery`.
  std::string URL(std::string_view pathAndQuery = "") const;

  /// Requests recorded so far, in the order they were finished.
  std::vector<RecordedRequest> Requests() const;
  /// How many connections were accepted so far.
  int Connections() const;

 private:
  void acceptLoop();
  void serve(int fd, int connection);
  ScriptedAnswer next();
  bool sleepUnlessStopped(std::chrono::milliseconds d);

  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<ScriptedAnswer> script_;
  ScriptedAnswer default_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> openFds_;
  std::vector<std::thread> threads_;
  int connections_ = 0;
  std::thread acceptThread_;
};

}  // namespace testsupport
