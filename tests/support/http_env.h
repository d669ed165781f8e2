#pragma once
// Included by test programs that use the real HTTP client: it registers, once per program, a
// global environment that sets the process up as main does (SIGPIPE ignored, the HTTP
// library's global state) and keeps loopback traffic away from any proxy of the machine.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "http/client.h"

namespace testsupport {

class HttpEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      ::unsetenv(v);
    }
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    http::GlobalInit();
  }
  void TearDown() override { http::GlobalCleanup(); }
};

inline ::testing::Environment* const kHttpEnvironment =
    ::testing::AddGlobalTestEnvironment(new HttpEnvironment);

}  // namespace testsupport
