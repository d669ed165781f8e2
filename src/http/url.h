#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace http {

/// Decoded query parameters: name -> values in the order they appeared.
using Values = std::map<std::string, std::vector<std::string>>;

/// A parsed URL in the shape of Go's net/url: [scheme:][//[user@]host][path][?query][#fragment],
/// or scheme:opaque. Fields hold the text as written except `path`, which is decoded.
struct URL {
  std::string scheme;    // lower-cased
  std::string opaque;    // "x" of "mailto:x" (no "//", no leading "/")
  std::string user;      // userinfo as written, without "@"
  bool hasUser = false;  // "//@host" counts as an (empty) userinfo
  std::string host;      // host[:port] as written
  bool omitHost = false; // "scheme:/path": no "//" to write back
  std::string path;      // decoded
  std::string rawPath;   // the path as written, when it differs from the default encoding of `path`
  bool forceQuery = false;  // a lone "?" with an empty query
  std::string rawQuery;  // without "?", not decoded
  std::string fragment;  // as written, without "#"

  /// The path in its escaped form (rawPath when it still encodes `path`).
  std::string EscapedPath() const;
  /// The URL reassembled; Parse(u.String()) gives u back.
  std::string String() const;
};

/// Parses an absolute URL or a relative reference. Fails on control bytes, a bad port,
/// a bad "%" escape, or a scheme-less first segment with ":"; the text reads like
/// `parse "<text>": <reason>`.
base::Result<URL> ParseURL(std::string_view text);

/// Decodes "a=1&b=2+3": "+" is a space, "%XX" a byte. Pairs that cannot be decoded (or that
/// contain ";") are dropped.
Values ParseQuery(std::string_view raw);

/// "a=1&b=x+y": names in ascending byte order, values in their order, both QueryEscape'd.
std::string EncodeQuery(const Values& v);

/// Escapes for a query component: A-Z a-z 0-9 - _ . ~ kept, space -> "+", every other byte
/// -> "%XX" with upper-case hex digits.
std::string QueryEscape(std::string_view s);

/// Reverses QueryEscape; fails on a malformed "%" escape.
base::Result<std::string> QueryUnescape(std::string_view s);

}  // namespace http
