/*
 * Splits URL text into the fields of a URL, puts such a URL back together, and converts query
 * strings to and from decoded pairs. ParseURL cuts the text at the first "#", then parse takes off
 * the scheme, the query and the authority, and what is left is the path. Escaping and unescaping
 * go through one pair of functions, steered by a Mode. The path is stored decoded, with its
 * written form beside it only when the default escaping would give another text; String relies on
 * that to reproduce the input. Nothing is kept between calls.
 */
#include "http/url.h"

#include <algorithm>

#include "base/strings.h"

namespace http {
namespace {

// Which component a byte is escaped for; the rules differ in the reserved characters.
enum class Mode { Path, UserPassword, Host, QueryComponent, Fragment };

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller must have checked the byte with isHex: anything else falls through to the upper-case
// formula and gives a meaningless number.
int unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Serves two purposes: escape asks which bytes to encode, while unescape (for a host) and
// validEncoded ask which bytes may not stand raw. A change to a set here therefore changes both
// what is written and what is accepted.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::Host) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        // Of these reserved bytes only "?" would end a path early, so "/a;b=c" stays as it is
        // while a "?" within the path becomes "%3F".
        case Mode::Path: return c == '?';
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent: return true;
        case Mode::Fragment: return false;
        case Mode::Host: return true;
      }
  }
  if (mode == Mode::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  // Iterating as unsigned char keeps bytes from 0x80 up positive, so each byte of a UTF-8 sequence
  // gets its own "%XX".
  for (unsigned char c : s) {
    if (!shouldEscape(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == Mode::QueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      base::AppendHexByte(out, c, true);
    }
  }
  return out;
}

base::Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "a%4" the "%" is at 1 and 1 + 2 reaches the size
      // 3, so it fails. The substr in the message clamps at the end and quotes just "%4".
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return base::Error("invalid URL escape " + base::Quote(s.substr(i, 3)));
      }
      // In a host only "%25" (the zone separator of IPv6) and non-ASCII bytes may be escaped.
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        // A first digit below 8 means a byte under 0x80, so "%41" is refused here while "%C3" goes
        // on to be decoded.
        return base::Error("invalid URL escape " + base::Quote(s.substr(i, 3)));
      }
      // The first digit is the high half: "%2F" gives 2 * 16 + 15 = 47, which is "/".
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 3;
    } else if (c == '+') {
      // Only a query component uses "+" for a space; in a path or a userinfo it is an ordinary
      // character.
      out.push_back(mode == Mode::QueryComponent ? ' ' : '+');
      ++i;
    } else {
      if (mode == Mode::Host && c < 0x80 && shouldEscape(c, mode)) {
        return base::Error("invalid character " + base::Quote(s.substr(i, 1)) + " in host name");
      }
      out.push_back(static_cast<char>(c));
      ++i;
    }
  }
  return out;
}

// True when `s` is a correctly escaped form for `mode` (reserved characters allowed).
bool validEncoded(std::string_view s, Mode mode) {
  // The listed characters pass even where escape would encode them, which lets a path written as
  // "/a[b]" keep its brackets. A "%" passes without a look at its digits, so the caller still has
  // to run unescape.
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    // "@" is accepted because parse splits at the last one: "a@b@host" has the userinfo "a@b". The
    // digits after a "%" are checked by the unescape that follows in parse.
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // A lone ":" is accepted, as all_of is true for an empty range. No upper bound is applied to the
  // number.
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

base::Result<void> checkHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // Colons inside the brackets belong to the address, so the port is sought only after the last
    // "]": "[::1]:80" leaves ":80".
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return base::Error("missing ']' in host");
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) return base::Error("invalid port " + base::Quote(colonPort) + " after host");
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) return base::Error("invalid port " + base::Quote(colonPort) + " after host");
  }
  // Run for its checks alone; the decoded text is dropped because the URL keeps the host as
  // written.
  TRY(unescape(host, Mode::Host));
  return base::Ok();
}

// Splits off a scheme ("http:" ...). A text that starts like a path has none.
base::Result<std::pair<std::string, std::string_view>> getScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must start with a letter. "1a:b" is thus returned whole with no scheme, and parse
      // then refuses it for the colon in its first segment.
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Error("missing protocol scheme");
      // The second part is a view into `raw`, so it is usable only as long as the caller's text
      // lives; parse copies what it keeps.
      return std::pair<std::string, std::string_view>{base::ToLowerASCII(raw.substr(0, i)), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

base::Result<URL> parse(std::string_view raw) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
  // count as control characters.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return base::Error("net/url: invalid control character in URL");
  }
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  TRY_ASSIGN(auto split, getScheme(raw));
  u.scheme = std::move(split.first);
  std::string_view rest = split.second;
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!base::HasPrefix(rest, "/")) {
    if (!u.scheme.empty()) {
      // The query is already cut off here: "mailto:x?y=1" gives opaque "x" and rawQuery "y=1".
      u.opaque = std::string(rest);
      return u;
    }
    // "cache_object:foo/bar" would otherwise read as a path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return base::Error("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || !base::HasPrefix(rest, "///")) && base::HasPrefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    std::string_view host = authority;
    // The last "@" separates the host, so earlier ones stay in the userinfo.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      host = authority.substr(at + 1);
      TRY(checkHost(host));
      std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return base::Error("net/url: invalid userinfo");
      TRY(unescape(userinfo, Mode::UserPassword));
      u.user = std::string(userinfo);
      u.hasUser = true;
    } else {
      TRY(checkHost(host));
    }
    u.host = std::string(host);
  } else if (!u.scheme.empty() && base::HasPrefix(rest, "/")) {
    u.omitHost = true;
  }
  TRY_ASSIGN(u.path, unescape(rest, Mode::Path));
  // "/a%20b" decodes to "/a b" and escapes back to the same text, so rawPath stays empty. "/a%2Fb"
  // decodes to "/a/b", which escapes differently, so the written form must be kept.
  if (escape(u.path, Mode::Path) != rest) u.rawPath = std::string(rest);
  return u;
}

}  // namespace

std::string URL::EscapedPath() const {
  // The fields are public, so `path` may have been changed after parsing. rawPath is used only if
  // it still decodes to `path`; otherwise the path is escaped afresh.
  if (!rawPath.empty() && validEncoded(rawPath, Mode::Path)) {
    auto p = unescape(rawPath, Mode::Path);
    if (p && *p == path) return rawPath;
  }
  if (path == "*") return "*";
  return escape(path, Mode::Path);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUser) {
      if (!(omitHost && host.empty() && !hasUser)) {
        // With host, path and userinfo all empty no "//" is written, so "x:" comes back as "x:".
        if (!host.empty() || !path.empty() || hasUser) out += "//";
        if (hasUser) out += user + "@";
        out += host;
      }
    }
    std::string p = EscapedPath();
    // Keeps a relative path from running into the host: host "h" and path "a" give "h/a", not
    // "ha".
    if (!p.empty() && p[0] != '/' && !host.empty()) out += "/";
    // A relative path whose first segment holds ":" would read back as a scheme.
    if (out.empty() && p.substr(0, p.find('/')).find(':') != std::string::npos) out += "./";
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

base::Result<URL> ParseURL(std::string_view text) {
  std::string_view main = text, frag;
  bool hasFrag = false;
  // Cut before anything else, so a "?", ":" or "/" after the first "#" has no effect on the other
  // fields.
  if (size_t h = text.find('#'); h != std::string_view::npos) {
    main = text.substr(0, h);
    frag = text.substr(h + 1);
    hasFrag = true;
  }
  auto u = parse(main);
  if (!u) return u.error().Wrap("parse " + base::Quote(main));
  if (hasFrag) {
    // Decoded only to find bad escapes; the field holds the text as written.
    auto f = unescape(frag, Mode::Fragment);
    if (!f) return f.error().Wrap("parse " + base::Quote(text));
    u->fragment = std::string(frag);
  }
  return u;
}

Values ParseQuery(std::string_view raw) {
  Values v;
  while (!raw.empty()) {
    std::string_view pair = raw;
    if (size_t amp = raw.find('&'); amp != std::string_view::npos) {
      pair = raw.substr(0, amp);
      raw = raw.substr(amp + 1);
    } else {
      raw = {};
    }
    // Skips the empty pieces of "a=1&&b=2" as well as pairs with ";".
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Without a "=" the whole pair is the name and the value stays empty: "a=1&b&a=2" gives a:
    // "1", "2" and b: "".
    std::string_view key = pair, value;
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = QueryUnescape(key);
    auto val = QueryUnescape(value);
    if (!k || !val) continue;
    v[*k].push_back(*val);
  }
  return v;
}

std::string EncodeQuery(const Values& v) {
  std::string out;
  for (const auto& [name, values] : v) {  // std::map: ascending byte order
    std::string k = QueryEscape(name);
    for (const auto& value : values) {
      // An empty `out` marks the first pair; this works because each pair adds at least its "=". A
      // name with no values writes nothing.
      if (!out.empty()) out += '&';
      out += k + "=" + QueryEscape(value);
    }
  }
  return out;
}

// A literal "+" becomes "%2B", so QueryUnescape does not turn it into a space.
std::string QueryEscape(std::string_view s) { return escape(s, Mode::QueryComponent); }

base::Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, Mode::QueryComponent); }

}  // namespace http
