// Uploads one file through the real uploader and prints how long it took:
//   bench_upload_one UPLOAD_URL FILE [DOMAIN]
// The cache lives in a temporary folder removed at the end. Run by bench/upload_big.sh.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/cancel.h"
#include "base/strings.h"
#include "db/database.h"
#include "http/client.h"
#include "syncer/recorder.h"
#include "uploader/uploader.h"

namespace {

// Registers the file as pending in a fresh cache database, then times a single UploadFile call
// that is given a recorder over that same cache. Database setup stays outside the measured
// interval. Status starts as failure and turns to 0 after a successful upload, so setup and upload
// errors both return 1 to main.
int run(const std::string& url, const std::string& path, const std::string& domain) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "cannot stat %s\n", path.c_str());
    return 1;
  }
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/kelvane-bench-cache-XXXXXX";
  // mkdtemp overwrites the trailing XXXXXX in place, so tmpl holds the real folder name
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  int status = 1;
  {
    // The enclosing block destroys the manager, recorder and uploader before the folder under them
    // is deleted.
    auto h = db::OpenHandle(dir + "/cache.db");
    auto m = h ? db::NewManager(std::move(*h)) : base::Result<std::unique_ptr<db::Manager>>(h.error());
    if (!m) {
      std::fprintf(stderr, "cache: %s\n", m.error().text().c_str());
    } else {
      auto& mgr = **m;
      std::string rel = base::BaseName(path);
      (void)mgr.AddFile(domain, path, rel, st.st_mtim.tv_sec, st.st_size, db::kPending);
      syncer::CacheRecorder rec(mgr, domain);
      auto up = uploader::NewUploaderWithURL(url, domain, "", &rec, std::chrono::minutes(10));
      base::Cancel cancel;
      auto start = std::chrono::steady_clock::now();
      auto r = up->UploadFile(cancel, path, rel, st.st_size);
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!r) {
        std::fprintf(stderr, "upload failed: %s\n", r.error().text().c_str());
      } else {
        // Seconds, then MiB per second: 104857600 bytes in 4 s prints "4.000 25.0".
        std::printf("%.3f %.1f\n", secs, static_cast<double>(st.st_size) / (1 << 20) / secs);
        status = 0;
      }
      (void)mgr.Close();
    }
  }
  std::error_code ec;
  // The error_code overload reports failure without throwing, so a failed cleanup leaves the
  // status unchanged.
  std::filesystem::remove_all(dir, ec);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s UPLOAD_URL FILE [DOMAIN]\n", argv[0]);
    return 2;
  }
  // Writing to a connection the server closed then fails with EPIPE instead of killing the process
  // before cleanup.
  std::signal(SIGPIPE, SIG_IGN);
  http::GlobalInit();
  int status = run(argv[1], argv[2], argc > 3 ? argv[3] : "bench");
  http::GlobalCleanup();
  return status;
}
