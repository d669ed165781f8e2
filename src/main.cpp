#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "http/client.h"

namespace {

// A descriptor among 0, 1 and 2 that was closed by whoever started us would be handed to the
// next file we open: the JSON lines meant for standard output would land in the sync's lock
// file. Each is held by /dev/null instead.
void keepStandardStreamsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);  // a lower one was free: it took that
  }
}

}  // namespace

int main(int argc, char** argv) {
  keepStandardStreamsOpen();
  // The process holds access tokens: no core file may keep a copy of them, and no other
  // process of the same user may read our memory through ptrace or /proc.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // A peer that closes its socket must not end the process; the HTTP library's global
  // state must exist before any upload thread starts.
  std::signal(SIGPIPE, SIG_IGN);
  http::GlobalInit();
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = cmd::Execute(args, std::cin, std::cout, std::cerr);
  std::cout.flush();
  http::GlobalCleanup();
  return status;
}
