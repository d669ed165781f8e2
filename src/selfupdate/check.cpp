// The release check: hash the running executable and compare it with the published digest.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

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

// White space between the fields of a checksums line: ASCII blanks and, since such files
// are written by hand or by editors too, the Unicode spaces and the byte order mark that
// look like nothing on screen. Gives the length of the space at text[i], or 0.
size_t spaceAt(std::string_view text, size_t i) {
  char c = text[i];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') return 1;
  char32_t r = 0;
  size_t n = base::DecodeRune(text, i, &r);
  if (n == 0) return 0;
  bool space = r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200B) || r == 0x2028 ||
               r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000 || r == 0xFEFF;
  return space ? n : 0;
}

bool isDigest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The base URL split where a path may no longer be appended: the query (kept, and sent
// after every published file's path) and the fragment (never sent, so dropped).
struct splitURL {
  std::string path, query;
};
splitURL splitBase(const std::string& url) {
  splitURL s;
  size_t cut = url.find_first_of("?#");
  s.path = url.substr(0, cut);
  if (cut != std::string::npos && url[cut] == '?') s.query = url.substr(cut, url.find('#', cut) - cut);
  return s;
}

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
  std::string p = splitBase(baseURL(opts)).path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (!opts.Version.empty()) p += "/" + opts.Version;
  return p;
}

std::string publishedURL(const Options& opts, const std::string& name) {
  return releasePrefix(opts) + "/" + name + splitBase(baseURL(opts)).query;
}

base::Result<void> checkVersionName(std::string_view v) {
  // The name becomes one folder of a URL path: anything that could leave the folder of
  // published builds, name another one, or end the path early is refused.
  bool bad = v == "." || v.find("..") != std::string_view::npos ||
             v.find_first_of("/\\#?%") != std::string_view::npos ||
             std::any_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; });
  if (!bad) return base::Ok();
  return base::Error("invalid target version " + base::Quote(v) +
                     ": a version is one folder name, without \"/\", \"..\", \"#\", \"?\", \"%\" or blanks");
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

std::map<std::string, std::string> parseChecksums(std::string_view text, std::set<std::string>* malformed) {
  std::map<std::string, std::string> sums;
  for (const std::string& line : base::Split(text, '\n')) {
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size()) {
        size_t n = spaceAt(line, i);
        if (n == 0) break;
        i += n;
      }
      size_t start = i;
      while (i < line.size() && spaceAt(line, i) == 0) ++i;
      if (i > start) fields.emplace_back(line, start, i - start);
    }
    if (fields.size() != 2) continue;
    // A digest that is not one is never compared: it could only ever "differ".
    if (!isDigest(fields[0])) {
      if (malformed) malformed->insert(fields[1]);
      continue;
    }
    sums[fields[1]] = base::ToLowerASCII(fields[0]);
    if (malformed) malformed->erase(fields[1]);
  }
  return sums;
}

base::Result<Status> Check(const Options& opts) {
  if (!opts.Version.empty()) TRY(checkVersionName(opts.Version));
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
  st.DownloadURL = publishedURL(opts, asset);

  auto text = fetchPublished(opts, publishedURL(opts, "checksums.txt"));
  if (!text) return text.error().Wrap("could not read published checksums");
  std::set<std::string> malformed;
  auto sums = parseChecksums(*text, &malformed);
  auto it = sums.find(asset);
  if (it == sums.end() && malformed.count(asset)) {
    return base::Error("no published build for " + asset + ": its line in checksums.txt holds no SHA-256 digest");
  }
  if (it == sums.end()) return base::Error("no published build for " + asset);
  st.PublishedSum = it->second;
  st.UpToDate = st.CurrentSum == st.PublishedSum;
  return st;
}

}  // namespace selfupdate
