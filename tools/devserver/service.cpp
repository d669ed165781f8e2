#include "service.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "sanitize/sanitize.h"
namespace devserver {

namespace {

const char* kJSON = "application/json";

std::string jsonDetail(const std::string& text) { return "{\"detail\":" + JSONQuote(text) + "}"; }

// Every folder of the alias a valid segment, its last part a valid file name.
bool validAlias(const std::string& alias) {
  size_t start = 0;
  for (size_t slash; (slash = alias.find('/', start)) != std::string::npos; start = slash + 1) {
    if (!sanitize::ValidSegment(std::string_view(alias).substr(start, slash - start))) return false;
  }
  return sanitize::ValidFileName(std::string_view(alias).substr(start));
}

bool isChunked(const httplib::Request& req) {
  std::string te = req.get_header_value("Transfer-Encoding");
  for (auto& c : te) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return te.find("chunked") != std::string::npos;
}

// Creates every folder of `rel` below `base` (which exists). Returns 0 or the errno;
// ENOTDIR when a file stands where a folder is wanted.
int makeFolders(const std::string& base, const std::string& rel) {
  std::string path = base;
  size_t start = 0;
  while (start <= rel.size()) {
    auto slash = rel.find('/', start);
    path += "/" + rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (::mkdir(path.c_str(), 0755) != 0) {
      if (errno != EEXIST) return errno;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return errno;
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return 0;
}

// Takes the bytes of the "file" part: into a temporary file beside the target (so that the
// final rename is atomic and a half-received upload never shows under the alias), or only
// counted when nothing is to be stored. Memory stays at one fixed buffer whatever the size.
class PartSink {
 public:
  /// `relDir` is the folder below `root` that will hold the file, created on Begin();
  /// "" means count the bytes only.
  PartSink(std::string root, std::string relDir) : root_(std::move(root)), relDir_(std::move(relDir)) {}
  ~PartSink() {
    if (fd_ >= 0) ::close(fd_);
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
  }
  PartSink(const PartSink&) = delete;
  PartSink& operator=(const PartSink&) = delete;

  void Begin() {
    if (relDir_.empty()) return;
    err_ = makeFolders(root_, relDir_);
    if (err_ != 0) return;
    std::string tmpl = root_ + "/" + relDir_ + "/.devserver-upload-XXXXXX";
    fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd_ < 0) {
      err_ = errno;
      return;
    }
    tmp_ = tmpl;
    ::fchmod(fd_, 0644);
    buf_.reserve(kBuf);
  }

  void Write(const char* p, size_t n) {
    size_ += static_cast<int64_t>(n);
    if (fd_ < 0 || err_ != 0) return;
    if (buf_.size() + n > kBuf) flush();
    if (n >= kBuf) {
      writeAll(p, n);
    } else {
      buf_.append(p, n);
    }
  }

  /// Flushes and closes; returns 0 or the errno of the first failure.
  int Finish() {
    if (fd_ >= 0) {
      flush();
      if (::close(fd_) != 0 && err_ == 0) err_ = errno;
      fd_ = -1;
    }
    return err_;
  }

  /// Forgets the temporary file once the caller has moved it into place.
  void Release() { tmp_.clear(); }
  const std::string& tmp() const { return tmp_; }
  int64_t size() const { return size_; }

 private:
  static constexpr size_t kBuf = 1 << 20;
  void flush() {
    if (!buf_.empty()) writeAll(buf_.data(), buf_.size());
    buf_.clear();
  }
  void writeAll(const char* p, size_t n) {
    while (n > 0 && err_ == 0) {
      ssize_t k = ::write(fd_, p, n);
      if (k < 0) {
        if (errno == EINTR) continue;
        err_ = errno;
        return;
      }
      p += k;
      n -= static_cast<size_t>(k);
    }
  }

  std::string root_, relDir_, tmp_;
  std::string buf_;
  int fd_ = -1;
  int err_ = 0;
  int64_t size_ = 0;
};

// Moves the finished upload under its alias; with `replace` off an existing entry is kept
// and EEXIST returned, also when another upload of the same alias won a race.
int moveIntoPlace(const std::string& tmp, const std::string& target, bool replace) {
  if (replace) return ::rename(tmp.c_str(), target.c_str()) == 0 ? 0 : errno;
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: link refuses an existing name just the same.
  if (::link(tmp.c_str(), target.c_str()) != 0) return errno;
  ::unlink(tmp.c_str());
  return 0;
}

}  // namespace

bool IsContainedPath(const std::string& rel) {
  if (rel.empty() || rel.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (true) {
    auto slash = rel.find('/', start);
    std::string_view seg(rel.data() + start, (slash == std::string::npos ? rel.size() : slash) - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

std::string JSONQuote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void Service::Stop() {
  {
    std::lock_guard<std::mutex> lock(stopMu_);
    stopped_ = true;
  }
  stopCv_.notify_all();
}

void Service::Install(httplib::Server& svr) {
  svr.Post("/v1/upload", [this](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
    Answer a = upload(req, reader);
    if (opts_.delayMs > 0 && (opts_.delayFirst < 0 || delayed_.fetch_add(1) < opts_.delayFirst)) {
      std::unique_lock<std::mutex> lock(stopMu_);
      stopCv_.wait_for(lock, std::chrono::milliseconds(opts_.delayMs), [this] { return stopped_; });
    }
    res.status = a.status;
    if (a.scripted && !opts_.retryAfter.empty()) res.set_header("Retry-After", opts_.retryAfter);
    // These codes carry no body; sending one would corrupt the next answer on the connection.
    if (a.status != 204 && a.status != 304 && !a.body.empty()) res.set_content(a.body, a.contentType);
  });
  svr.Get(R"(/tools/(.+))", [this](const httplib::Request& req, httplib::Response& res) { tools(req, res); });
  if (opts_.verbose) {
    // The target holds the query (domain and alias) but never a header, so no token.
    svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::fprintf(stderr, "%s %s %d\n", req.method.c_str(), req.target.c_str(), res.status);
    });
  }
}

int Service::nextScripted() {
  size_t i = scriptPos_.fetch_add(1);
  return i < opts_.script.size() ? opts_.script[i] : 200;
}

Service::Answer Service::upload(const httplib::Request& req, const httplib::ContentReader& reader) {
  const std::string alias = req.get_param_value("alias");
  const std::string domain = req.get_param_value("domain_name");
  const bool overwrite = req.get_param_value("overwrite") == "true";

  // Decide what may happen to the body before reading it, but read it in every case: an
  // answer given over an unread body would leave the connection out of step for the next
  // request the client sends on it.
  std::optional<Answer> early;
  for (auto& [text, code] : opts_.statusFor) {
    if (alias.find(text) != std::string::npos) {
      early = Answer{code, "scripted status " + std::to_string(code), "text/plain", true};
      break;
    }
  }
  if (!early) {
    int code = nextScripted();
    if (code != 200) early = Answer{code, "scripted status " + std::to_string(code), "text/plain", true};
  }
  if (!early && !opts_.tokens.empty()) {
    auto it = opts_.tokens.find(domain);
    if (it == opts_.tokens.end() || req.get_header_value("Authorization") != "Token " + it->second) {
      early = Answer{401, jsonDetail("Invalid token."), kJSON};
    }
  }

  const bool validTarget = IsContainedPath(domain) && domain.find('/') == std::string::npos && IsContainedPath(alias);
  // The service refuses names outside its rules, for good; so does this stand-in, so that the
  // tool's name check is shown doing what it is for.
  const bool validName = opts_.acceptAnyName || validAlias(alias);
  if (!early && validTarget && !validName) early = Answer{400, jsonDetail("invalid name: " + alias), kJSON};
  const std::string target = opts_.root + "/" + domain + "/" + alias;
  bool exists = false;
  if (!early && validTarget && !opts_.discard) {
    struct stat st {};
    exists = ::lstat(target.c_str(), &st) == 0;
  }
  const bool store = !early && validTarget && !opts_.discard && (overwrite || !exists);
  std::string relDir = domain;
  if (auto slash = alias.rfind('/'); slash != std::string::npos) relDir += "/" + alias.substr(0, slash);
  PartSink sink(opts_.root, store ? relDir : std::string());

  bool sawFile = false, inFile = false, complete = true;
  if (req.has_header("Content-Length") || isChunked(req)) {
    if (req.is_multipart_form_data()) {
      complete = reader(
          [&](const httplib::MultipartFormData& part) {
            inFile = part.name == "file" && !sawFile;
            if (inFile) {
              sawFile = true;
              sink.Begin();
            }
            return true;
          },
          [&](const char* p, size_t n) {
            if (inFile) sink.Write(p, n);
            return true;
          });
    } else {
      complete = reader([](const char*, size_t) { return true; });
    }
  }
  int err = sink.Finish();

  if (early) return *early;
  if (!sawFile) return {400, jsonDetail("file part missing"), kJSON};
  if (!complete) return {400, jsonDetail("malformed multipart body"), kJSON};
  if (domain.empty()) return {400, jsonDetail("domain_name missing"), kJSON};
  if (alias.empty()) return {400, jsonDetail("alias missing"), kJSON};
  if (!validTarget) return {400, jsonDetail("invalid domain_name or alias"), kJSON};
  std::string created = "{\"alias\":" + JSONQuote(alias) + ",\"size\":" + std::to_string(sink.size()) + "}";
  if (opts_.discard) return {201, created, kJSON};
  if (!store) return {409, jsonDetail("file already exists"), kJSON};
  if (err == ENOTDIR) return {409, jsonDetail("a file stands where the alias needs a folder"), kJSON};
  if (err != 0) {
    std::fprintf(stderr, "kelvane-devserver: could not store an upload: %s\n", std::strerror(err));
    return {500, jsonDetail("could not store the file"), kJSON};
  }
  err = moveIntoPlace(sink.tmp(), target, overwrite);
  if (err == EEXIST) return {409, jsonDetail("file already exists"), kJSON};
  if (err == EISDIR || err == ENOTEMPTY || err == ENOTDIR) return {409, jsonDetail("a folder stands under this alias"), kJSON};
  if (err != 0) {
    std::fprintf(stderr, "kelvane-devserver: could not store an upload: %s\n", std::strerror(err));
    return {500, jsonDetail("could not store the file"), kJSON};
  }
  sink.Release();  // moved into place: no longer ours to remove
  return {201, created, kJSON};
}

void Service::tools(const httplib::Request& req, httplib::Response& res) {
  const std::string rel = req.matches[1];
  res.status = 404;
  if (opts_.builds.empty() || !IsContainedPath(rel)) return;
  int fd = ::open((opts_.builds + "/" + rel).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  res.status = 200;
  const char* type = "application/octet-stream";
  if (st.st_size == 0) {
    ::close(fd);
    res.set_content("", type);
    return;
  }
  // Published executables can be large: stream them instead of loading them whole.
  auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  res.set_content_provider(static_cast<size_t>(st.st_size), type, [file](size_t offset, size_t length, httplib::DataSink& sink) {
    char buf[65536];
    ssize_t k = ::pread(*file, buf, std::min(length, sizeof buf), static_cast<off_t>(offset));
    if (k <= 0) return false;  // the file shrank under us: cut the answer short
    return sink.write(buf, static_cast<size_t>(k));
  });
}

}  // namespace devserver
