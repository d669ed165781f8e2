// The release check: hash the running executable and compare it with the published digest.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "base/buildinfo.h"
#include "base/strings.h"
#include "base/sys.h"
#include "http/client.h"
#include "selfupdate/digest.h"
#include "selfupdate/internal.h"

namespace selfupdate {

namespace {

constexpr const char* kProgram = "kelvane-cli";
constexpr size_t kMaxChecksumsBytes = 1 << 20;
constexpr std::chrono::seconds kDefaultTimeout{120};

// The publication names platforms and processors the way Go does.
#if defined(__linux__)
constexpr const char* kPlatform = "linux";
#else
#error "published builds exist for Linux only"
#endif
#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
#error "no publication name for this processor"
#endif

bool isFieldSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

base::Result<std::string> executablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return base::ErrnoError("readlink /proc/self/exe", errno);
  std::string path(buf, static_cast<size_t>(n));
  // The kernel already names the file itself, but a folder on the way may have been
  // swapped for a link since; resolving again costs nothing.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    path = real;
    std::free(real);
  }
  return path;
}

base::Result<std::string> sha256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open " + path, errno);
  sha256 h;
  char buf[1 << 16];
  for (;;) {
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      int e = errno;
      ::close(fd);
      return base::ErrnoError("read " + path, e);
    }
    if (k == 0) break;
    h.update(buf, static_cast<size_t>(k));
  }
  ::close(fd);
  return h.hex();
}

std::string baseURL(const Options& opts) { return opts.BaseURL.empty() ? base::kDefaultBuildsURL : opts.BaseURL; }

std::string releasePrefix(const Options& opts) {
  std::string p = baseURL(opts);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (!opts.Version.empty()) p += "/" + opts.Version;
  return p;
}

std::shared_ptr<http::Client> effectiveClient(const Options& opts) {
  // The caller's client is borrowed: a shared_ptr with no owner never deletes it.
  if (opts.Client) return std::shared_ptr<http::Client>(std::shared_ptr<http::Client>(), opts.Client);
  return std::make_shared<http::Client>(kDefaultTimeout);
}

base::Result<std::string> fetchPublished(const Options& opts, const std::string& url) {
  auto c = effectiveClient(opts);
  http::Request req;
  req.url = url;
  req.followRedirects = true;  // published builds may be served from elsewhere; never down to http
  std::string body;
  auto sink = [&](const char* data, size_t len) {
    body.append(data, std::min(len, kMaxChecksumsBytes - body.size()));
    return body.size() < kMaxChecksumsBytes;
  };
  auto resp = c->Do(req, sink);
  if (!resp) {
    return resp.error().Wrap("could not reach " + url);
  }
  if (resp->code != 200) return base::Error(base::Sprintf("%s returned %s", url.c_str(), resp->status.c_str()));
  if (resp->bodyError) return *resp->bodyError;
  return body;
}

std::map<std::string, std::string> parseChecksums(std::string_view text) {
  std::map<std::string, std::string> sums;
  for (const std::string& line : base::Split(text, '\n')) {
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && isFieldSpace(line[i])) ++i;
      size_t start = i;
      while (i < line.size() && !isFieldSpace(line[i])) ++i;
      if (i > start) fields.emplace_back(line, start, i - start);
    }
    if (fields.size() == 2) sums[fields[1]] = base::ToLowerASCII(fields[0]);
  }
  return sums;
}

base::Result<Status> Check(const Options& opts) {
  auto exe = executablePath();
  if (!exe) return exe.error().Wrap("could not locate the running binary");
  auto sum = sha256File(*exe);
  if (!sum) return sum.error().Wrap("could not hash the running binary");

  Status st;
  st.ExecutablePath = *exe;
  st.Platform = kPlatform;
  st.Arch = kArch;
  st.CurrentSum = *sum;
  std::string asset = base::Sprintf("%s/%s/%s", kPlatform, kArch, kProgram);
  std::string pre = releasePrefix(opts);
  st.DownloadURL = pre + "/" + asset;

  auto text = fetchPublished(opts, pre + "/checksums.txt");
  if (!text) return text.error().Wrap("could not read published checksums");
  auto sums = parseChecksums(*text);
  auto it = sums.find(asset);
  if (it == sums.end()) return base::Error("no published build for " + asset);
  st.PublishedSum = it->second;
  st.UpToDate = st.CurrentSum == st.PublishedSum;
  return st;
}

}  // namespace selfupdate
