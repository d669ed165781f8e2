/*
 * Fills an Options from the command line in one left-to-right pass, then makes the checks that
 * need the whole line: a listen address and a root were given, and certificate and key come as a
 * pair. Parsing stops at the first error, leaving earlier values in `opts`, so use `opts` only
 * after success. A repeated single-value option keeps its last value, while tokens, script codes
 * and status rules accumulate. Tokens from arguments and from a file go through the same helper.
 */
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "service.h"

namespace devserver {

namespace {

// Nine digits at most keep the value at 999999999 or less, so a 32-bit int cannot overflow. Signs
// and spaces are refused, and `out` changes only on success, leaving a default intact otherwise.
bool parseInt(std::string_view s, int lo, int hi, int& out) {
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

// Only final answers a client can take as the whole reply; a 1xx would leave it waiting.
bool parseAnswerCode(std::string_view s, int& out) { return parseInt(s, 200, 599, out); }

// A token may itself hold "=", a domain name never does.
bool addToken(const std::string& v, Options& opts, std::string& err) {
  auto eq = v.find('=');
  if (eq == std::string::npos || eq == 0) {
    err = "tokens are given as DOMAIN=TOKEN";  // the value is not echoed: it may be a real token
    return false;
  }
  // Assignment, not insert: a later entry for the same domain replaces the earlier one.
  opts.tokens[v.substr(0, eq)] = v.substr(eq + 1);
  return true;
}

// Compares text without resolving names; "::1" must arrive without its brackets.
bool isLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options& opts, std::string& err) {
  bool haveListen = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string value;
    bool inlineValue = false;
    if (a.rfind("--", 0) == 0) {
      // Splits at the first "=", so "--token=a=b" becomes "--token" with the value "a=b".
      auto eq = a.find('=');
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
        a = a.substr(0, eq);
        inlineValue = true;
      }
    }
    auto need = [&](std::string& into) {
      if (inlineValue) {
        into = value;
        return true;
      }
      if (i + 1 >= argc) {
        err = a + " needs a value";
        return false;
      }
      // Advancing `i` keeps the outer loop from reading the value as an option. The next argument
      // is taken even if it starts with "--".
      into = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--discard" || a == "--verbose" || a == "--accept-any-name") {
      // Without this check "--discard=false" would switch discarding on.
      if (inlineValue) {
        err = a + " takes no value";
        return false;
      }
      (a == "--discard" ? opts.discard : a == "--verbose" ? opts.verbose : opts.acceptAnyName) = true;
    } else if (a == "--listen") {
      if (!need(v)) return false;
      // The last colon separates the port, so "[::1]:8080" gives "[::1]" and 8080.
      auto colon = v.rfind(':');
      if (colon == std::string::npos || !parseInt(v.substr(colon + 1), 0, 65535, opts.listenPort)) {
        err = "--listen wants HOST:PORT, got " + v;
        return false;
      }
      opts.listenHost = v.substr(0, colon);
      // The loopback check needs the bare address; main adds the brackets again when printing the
      // URL.
      if (opts.listenHost.size() >= 2 && opts.listenHost.front() == '[' && opts.listenHost.back() == ']') {
        opts.listenHost = opts.listenHost.substr(1, opts.listenHost.size() - 2);
      }
      if (!isLoopback(opts.listenHost)) {
        err = "--listen accepts loopback addresses only, got " + opts.listenHost;
        return false;
      }
      haveListen = true;
    } else if (a == "--root") {
      if (!need(opts.root)) return false;
    } else if (a == "--builds") {
      if (!need(opts.builds)) return false;
    } else if (a == "--cert") {
      if (!need(opts.cert)) return false;
    } else if (a == "--key") {
      if (!need(opts.key)) return false;
    } else if (a == "--token") {
      if (!need(v)) return false;
      if (!addToken(v, opts, err)) return false;
    } else if (a == "--token-file") {
      // One DOMAIN=TOKEN per line: keeps tokens out of the process listing.
      std::string path;
      if (!need(path)) return false;
      std::ifstream in(path);
      if (!in) {
        err = "--token-file: cannot read " + path;
        return false;
      }
      for (std::string line; std::getline(in, line);) {
        // A carriage return left by CRLF line endings would otherwise become part of the token.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (!addToken(line, opts, err)) return false;
      }
    } else if (a == "--delay-ms") {
      if (!need(v)) return false;
      if (!parseInt(v, 0, 3600 * 1000, opts.delayMs)) {
        err = "--delay-ms wants a number of milliseconds, got " + v;
        return false;
      }
    } else if (a == "--delay-first") {
      if (!need(v)) return false;
      // 0 delays no upload; leaving the option out keeps -1, which delays all of them.
      if (!parseInt(v, 0, 1000000, opts.delayFirst)) {
        err = "--delay-first wants a number of uploads, got " + v;
        return false;
      }
    } else if (a == "--script") {
      if (!need(v)) return false;
      size_t start = 0;
      while (true) {
        auto comma = v.find(',', start);
        // "503,200" yields two codes; a trailing comma yields an empty item, which parseAnswerCode
        // refuses.
        std::string item = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        int code = 0;
        if (!parseAnswerCode(item, code)) {
          err = "--script wants status codes (200-599) separated by commas, got " + v;
          return false;
        }
        opts.script.push_back(code);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (a == "--retry-after") {
      // Sent as given (seconds, a date or anything else), so clients can be tried on all three.
      if (!need(opts.retryAfter)) return false;
      // The value becomes a response header, which a line break would end early.
      if (opts.retryAfter.find_first_of("\r\n") != std::string::npos) {
        err = "--retry-after takes a single line";
        return false;
      }
    } else if (a == "--status-for") {
      if (!need(v)) return false;
      // The code never holds "=", the text may.
      auto eq = v.rfind('=');
      int code = 0;
      // "a=b=404" forces 404 for aliases containing "a=b". Empty text is refused because it would
      // match every alias.
      if (eq == std::string::npos || eq == 0 || !parseAnswerCode(v.substr(eq + 1), code)) {
        err = "--status-for wants TEXT=CODE (CODE 200-599), got " + v;
        return false;
      }
      // Order matters: Service::upload applies the first rule that matches.
      opts.statusFor.emplace_back(v.substr(0, eq), code);
    } else {
      err = "unknown argument " + a;
      return false;
    }
  }
  if (!haveListen) {
    err = "--listen HOST:PORT is required";
    return false;
  }
  if (opts.root.empty()) {
    err = "--root DIR is required";
    return false;
  }
  // True when exactly one is missing. main chooses HTTPS by the certificate alone, so a lone key
  // would go unnoticed.
  if (opts.cert.empty() != opts.key.empty()) {
    err = "--cert and --key go together";
    return false;
  }
  while (opts.root.size() > 1 && opts.root.back() == '/') opts.root.pop_back();
  return true;
}

}  // namespace devserver
