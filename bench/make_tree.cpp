// Makes a tree of files for the sync benchmarks, and optionally a curl config file that
// uploads the same files one multipart POST each, for comparison with a plain HTTP client.
//
//   bench_make_tree DIR COUNT [--min BYTES] [--max BYTES] [--per-dir N]
//                   [--curl-config FILE --url UPLOAD_URL --domain D --token-file F]
//
// Files are DIR/dNNNN/fNNNNNNN.bin, --per-dir (default 100) per folder, sizes uniformly
// drawn from [min, max] (default 1024..16384) by a fixed-seed generator, so two runs make the
// same tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: bench_make_tree DIR COUNT [--min BYTES] [--max BYTES] [--per-dir N]\n"
               "       [--curl-config FILE --url UPLOAD_URL --domain D --token-file F]\n");
  return 2;
}

bool makeDir(const std::string& p) { return ::mkdir(p.c_str(), 0755) == 0 || errno == EEXIST; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string root = argv[1];
  long count = std::strtol(argv[2], nullptr, 10);
  long minSize = 1024, maxSize = 16384, perDir = 100;
  std::string curlConfig, url, domain, tokenFile;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--min") minSize = std::strtol(v.c_str(), nullptr, 10);
    else if (a == "--max") maxSize = std::strtol(v.c_str(), nullptr, 10);
    else if (a == "--per-dir") perDir = std::strtol(v.c_str(), nullptr, 10);
    else if (a == "--curl-config") curlConfig = v;
    else if (a == "--url") url = v;
    else if (a == "--domain") domain = v;
    else if (a == "--token-file") tokenFile = v;
    else return usage();
  }
  if (count < 0 || minSize < 0 || maxSize < minSize || perDir < 1) return usage();
  if (!curlConfig.empty() && (url.empty() || domain.empty() || tokenFile.empty())) return usage();
  if (!makeDir(root)) {
    std::perror(root.c_str());
    return 1;
  }

  std::string token;
  if (!tokenFile.empty()) {
    std::ifstream tf(tokenFile);
    std::getline(tf, token);
  }
  std::ofstream cfg;
  if (!curlConfig.empty()) {
    cfg.open(curlConfig, std::ios::trunc);
    if (!cfg) {
      std::perror(curlConfig.c_str());
      return 1;
    }
  }

  std::mt19937_64 rng(20240611);
  std::uniform_int_distribution<long> sizeDist(minSize, maxSize);
  std::vector<char> buf(static_cast<size_t>(maxSize) + 1);
  for (auto& c : buf) c = static_cast<char>('a' + rng() % 26);
  char name[64];
  for (long i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "d%04ld", i / perDir);
    std::string dir = root + "/" + name;
    if (i % perDir == 0 && !makeDir(dir)) {
      std::perror(dir.c_str());
      return 1;
    }
    std::snprintf(name, sizeof name, "f%07ld.bin", i);
    std::string path = dir + "/" + name;
    long size = sizeDist(rng);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, buf.data() + (i % 7), static_cast<size_t>(size)) != size || ::close(fd) != 0) {
      std::perror(path.c_str());
      return 1;
    }
    if (cfg.is_open()) {
      // One operation per file ("next" resets the per-request options), as sync does it.
      std::string alias = path.substr(root.size() + 1);
      std::string escaped;
      for (char c : alias) escaped += c == '/' ? std::string("%2F") : std::string(1, c);
      if (i > 0) cfg << "next\n";
      cfg << "url = \"" << url << "?alias=" << escaped << "&domain_name=" << domain << "\"\n"
          << "form = \"file=@" << path << ";type=application/octet-stream\"\n"
          << "header = \"Authorization: Token " << token << "\"\n"
          << "output = \"/dev/null\"\n";
    }
  }
  return 0;
}
