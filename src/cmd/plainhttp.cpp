// The token goes in a header of every request: over plain HTTP anyone on the way can read it.
// Loopback stays quiet, since that traffic never leaves the machine (test servers, a local
// proxy of the user's own).
#include <arpa/inet.h>

#include <cstdint>

#include "base/log.h"
#include "base/strings.h"
#include "cmd/app.h"
#include "http/url.h"

namespace cmd {

namespace {

// The host of "host[:port]" or "[v6]:port", without the port and brackets.
std::string hostOnly(const std::string& hostport) {
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    return close == std::string::npos ? hostport.substr(1) : hostport.substr(1, close - 1);
  }
  size_t colon = hostport.rfind(':');
  return colon == std::string::npos ? hostport : hostport.substr(0, colon);
}

}  // namespace

bool IsLoopbackHost(const std::string& hostport) {
  std::string host = base::ToLowerASCII(hostOnly(hostport));
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || base::HasSuffix(host, ".localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

void WarnIfPlainHTTP(const std::string& rawURL) {
  auto url = http::ParseURL(rawURL);
  if (!url || url->scheme != "http" || IsLoopbackHost(url->host)) return;
  url->rawQuery.clear();
  url->forceQuery = false;
  base::WriteStderr("warning: " + url->String() +
                    " is not encrypted; the access token will cross the network in the clear\n");
}

}  // namespace cmd
