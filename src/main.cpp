#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "http/client.h"

int main(int argc, char** argv) {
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
