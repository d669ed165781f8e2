// The glob language of gitignore patterns. The pruning results (abortAll, abortToStarStar)
// keep patterns with many stars from taking exponential time: once the text runs out under
// a star no other split can help, and a single star that meets a "/" can only be helped by
// an enclosing "**".
#include <cstring>
#include <string>

#include "ignore/ignore.h"

namespace ignore {

namespace {

enum class Res { match, noMatch, abortAll, abortToStarStar };

using uchar = unsigned char;

bool isAlpha(uchar c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(uchar c) { return c >= '0' && c <= '9'; }
bool isAlnum(uchar c) { return isAlpha(c) || isDigit(c); }
bool isGraph(uchar c) { return c > 0x20 && c < 0x7f; }

// A "[:name:]" class; nullopt-like -1 for an unknown name.
int classMatches(std::string_view name, uchar c) {
  if (name == "alnum") return isAlnum(c);
  if (name == "alpha") return isAlpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7f;
  if (name == "digit") return isDigit(c);
  if (name == "graph") return isGraph(c);
  if (name == "lower") return c >= 'a' && c <= 'z';
  if (name == "print") return c >= 0x20 && c < 0x7f;
  if (name == "punct") return isGraph(c) && !isAlnum(c);
  if (name == "space") return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  if (name == "upper") return c >= 'A' && c <= 'Z';
  if (name == "xdigit") return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return -1;
}

// Matches the bracket expression at `p` (on its "[") against `t`. On return `p` is on the
// closing "]". Malformed expressions are refused by ParsePattern before we get here; the
// abortAll answers only keep a bad pattern from reading past its end.
Res bracket(const uchar*& p, uchar t, bool pathname) {
  uchar pc = *++p;
  bool negated = pc == '!' || pc == '^';
  if (negated) pc = *++p;
  uchar prev = 0;
  bool matched = false;
  // The first character is taken literally even when it is "]".
  do {
    if (pc == 0) return Res::abortAll;
    if (pc == '\\') {
      pc = *++p;
      if (pc == 0) return Res::abortAll;
      if (t == pc) matched = true;
    } else if (pc == '-' && prev != 0 && p[1] != 0 && p[1] != ']') {
      pc = *++p;
      if (pc == '\\') {
        pc = *++p;
        if (pc == 0) return Res::abortAll;
      }
      if (t <= pc && t >= prev) matched = true;
      pc = 0;  // a range end cannot start another range
    } else if (pc == '[' && p[1] == ':') {
      const uchar* s = p + 2;
      const uchar* q = s;
      while (*q != 0 && *q != ']') ++q;
      if (*q == 0) return Res::abortAll;
      if (q - s < 1 || q[-1] != ':') {
        // No ":]": an ordinary "[" in the set.
        if (t == '[') matched = true;
      } else {
        int m = classMatches(std::string_view(reinterpret_cast<const char*>(s), static_cast<size_t>(q - s - 1)), t);
        if (m < 0) return Res::abortAll;
        if (m != 0) matched = true;
        p = q;
        pc = 0;
      }
    } else if (t == pc) {
      matched = true;
    }
    prev = pc;
    pc = *++p;
  } while (pc != ']');
  if (matched == negated || (pathname && t == '/')) return Res::noMatch;
  return Res::match;
}

Res dowild(const uchar* pattern, const uchar* p, const uchar* text, bool pathname) {
  for (; *p != 0; ++text, ++p) {
    uchar pc = *p;
    uchar tc = *text;
    if (tc == 0 && pc != '*') return Res::abortAll;
    switch (pc) {
      case '\\':
        pc = *++p;
        if (tc != pc) return Res::noMatch;
        break;
      case '?':
        if (pathname && tc == '/') return Res::noMatch;
        break;
      case '[': {
        Res r = bracket(p, tc, pathname);
        if (r != Res::match) return r;
        break;
      }
      case '*': {
        bool matchSlash;
        if (*++p == '*') {
          const uchar* before = p - 2;  // what stands before the stars
          while (*++p == '*') {
          }
          if (!pathname) {
            matchSlash = true;
          } else if ((before < pattern || *before == '/') && (*p == 0 || *p == '/' || (p[0] == '\\' && p[1] == '/'))) {
            // "**/" may also match no folder at all: "a/**/b" matches "a/b".
            if (p[0] == '/' && dowild(pattern, p + 1, text, pathname) == Res::match) return Res::match;
            matchSlash = true;
          } else {
            matchSlash = false;  // "**" inside a name is a plain "*"
          }
        } else {
          matchSlash = !pathname;
        }
        if (*p == 0) {
          // A trailing "**" takes everything; a trailing "*" only the rest of one name.
          if (!matchSlash && std::strchr(reinterpret_cast<const char*>(text), '/') != nullptr) return Res::noMatch;
          return Res::match;
        }
        if (!matchSlash && *p == '/') {
          // "*/": the rest of this name, then on after its "/".
          const char* slash = std::strchr(reinterpret_cast<const char*>(text), '/');
          if (slash == nullptr) return Res::noMatch;
          text = reinterpret_cast<const uchar*>(slash);
          break;
        }
        for (;; tc = *++text) {
          if (tc == 0) return Res::abortAll;
          Res r = dowild(pattern, p, text, pathname);
          if (r != Res::noMatch) {
            if (!matchSlash || r != Res::abortToStarStar) return r;
          } else if (!matchSlash && tc == '/') {
            return Res::abortToStarStar;
          }
        }
      }
      default:
        if (tc != pc) return Res::noMatch;
        break;
    }
  }
  return *text != 0 ? Res::noMatch : Res::match;
}

}  // namespace

bool Wildmatch(std::string_view glob, std::string_view text, bool pathname) {
  // NUL-terminated copies: the matcher looks one byte ahead in places.
  std::string g(glob), t(text);
  auto* gp = reinterpret_cast<const uchar*>(g.c_str());
  return dowild(gp, gp, reinterpret_cast<const uchar*>(t.c_str()), pathname) == Res::match;
}

}  // namespace ignore
