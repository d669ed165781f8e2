#include "base/redact.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace base {
namespace {

constexpr size_t kMinSecret = 4;
constexpr const char* kURLMask = "***";

struct Secret {
  std::string text, shown;
};

std::mutex g_mu;
std::vector<Secret> g_secrets;  // longest first, so a secret inside another loses

void addLocked(std::string secret, std::string shown) {
  if (secret.size() < kMinSecret) return;
  for (const Secret& s : g_secrets) {
    if (s.text == secret) return;
  }
  g_secrets.push_back({std::move(secret), std::move(shown)});
  std::stable_sort(g_secrets.begin(), g_secrets.end(),
                   [](const Secret& a, const Secret& b) { return a.text.size() > b.text.size(); });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Where the authority of a URL written at `from` ends: the first "/", "?", "#", blank,
// quote or control character.
size_t authorityEnd(std::string_view text, size_t from) {
  size_t i = from;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' || c <= ' ' ||
        c == 0x7f) {
      break;
    }
    ++i;
  }
  return i;
}

// Masks the password of every "://user:password@" in `text`.
std::string maskURLPasswords(std::string text) {
  for (size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    const size_t start = at + 3;
    const size_t end = authorityEnd(text, start);
    const std::string_view authority(text.data() + start, end - start);
    const size_t atSign = authority.rfind('@');
    if (atSign == std::string_view::npos) continue;
    const size_t colon = authority.find(':');
    if (colon == std::string_view::npos || colon > atSign) continue;
    const size_t passFrom = start + colon + 1, passLen = atSign - colon - 1;
    if (std::string_view(text).substr(passFrom, passLen) == kURLMask) continue;
    text.replace(passFrom, passLen, kURLMask);
  }
  return text;
}

// A proxy setting is "[scheme://][user[:password]@]host[:port][/]" and a host never holds
// "@": everything between the first ":" of the user-info and the last "@" is the password,
// whatever "#", "/" or "?" it holds. Read from the text this way it is masked even when the
// value does not parse as a URL, and so is each piece of it that a library may quote on its
// own after cutting the value at one of those characters.
void addProxyPasswordByText(std::string_view value) {
  size_t start = value.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  const size_t atSign = value.rfind('@');
  if (atSign == std::string_view::npos || atSign < start) return;
  const std::string_view userinfo = value.substr(start, atSign - start);
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view password = userinfo.substr(colon + 1);
  std::lock_guard lock(g_mu);
  addLocked(std::string(password), kURLMask);
  addLocked(percentDecode(password), kURLMask);
  for (size_t from = 0; from < password.size();) {
    size_t to = password.find_first_of("/?#@", from);
    if (to == std::string_view::npos) to = password.size();
    addLocked(std::string(password.substr(from, to - from)), kURLMask);
    from = to + 1;
  }
}

}  // namespace

std::string MaskToken(std::string_view token) {
  if (token.size() <= 8) return std::string(token.size(), '*');
  return std::string(token.substr(0, 4)) + std::string(token.size() - 8, '*') +
         std::string(token.substr(token.size() - 4));
}

void AddSecret(std::string_view secret) {
  std::lock_guard lock(g_mu);
  addLocked(std::string(secret), MaskToken(secret));
}

void AddURLSecrets(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  // The user-info ends at the last "@" before the path: a password may hold an "@" of its own.
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t atSign = authority.rfind('@');
  if (atSign == std::string_view::npos) return;
  std::string_view userinfo = authority.substr(0, atSign);
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view password = userinfo.substr(colon + 1);
  std::lock_guard lock(g_mu);
  addLocked(std::string(password), kURLMask);
  addLocked(percentDecode(password), kURLMask);
}

void AddProxySecrets() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr) {
      AddURLSecrets(v);
      addProxyPasswordByText(v);
    }
  }
}

void ClearSecrets() {
  std::lock_guard lock(g_mu);
  g_secrets.clear();
}

std::string Redact(std::string_view text) {
  std::string out;
  {
    std::lock_guard lock(g_mu);
    bool any = false;
    for (const Secret& s : g_secrets) {
      if (text.find(s.text) != std::string_view::npos) {
        any = true;
        break;
      }
    }
    if (!any) {
      out.assign(text);
    } else {
      // One pass from left to right: what a replacement wrote is never matched again.
      out.reserve(text.size());
      for (size_t i = 0; i < text.size();) {
        const Secret* hit = nullptr;
        for (const Secret& s : g_secrets) {
          if (text.compare(i, s.text.size(), s.text) == 0) {
            hit = &s;
            break;
          }
        }
        if (hit != nullptr) {
          out += hit->shown;
          i += hit->text.size();
        } else {
          out.push_back(text[i++]);
        }
      }
    }
  }
  if (out.find("://") == std::string::npos) return out;
  return maskURLPasswords(std::move(out));
}

RedactingBuf::int_type RedactingBuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  pending_.push_back(traits_type::to_char_type(ch));
  if (ch == '\n') emit();
  return ch;
}

std::streamsize RedactingBuf::xsputn(const char* s, std::streamsize n) {
  pending_.append(s, static_cast<size_t>(n));
  if (pending_.find('\n') != std::string::npos) {
    // Keep a partial last line back, so a secret is never cut in two between writes.
    size_t last = pending_.rfind('\n') + 1;
    std::string rest = pending_.substr(last);
    pending_.resize(last);
    emit();
    pending_ = std::move(rest);
  }
  return n;
}

int RedactingBuf::sync() {
  emit();
  errno = 0;
  const int r = target_->pubsync();
  if (r != 0) noteFailure();
  return r;
}

void RedactingBuf::emit() {
  if (pending_.empty()) return;
  const std::string shown = Redact(pending_);
  errno = 0;
  if (target_->sputn(shown.data(), static_cast<std::streamsize>(shown.size())) != static_cast<std::streamsize>(shown.size())) {
    noteFailure();
  }
  pending_.clear();
}

void RedactingBuf::noteFailure() {
  if (writeError_ == 0) writeError_ = errno != 0 ? errno : EIO;
}

}  // namespace base
