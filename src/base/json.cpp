/*
 * Produces JSON text by appending to strings, with no document tree in between. JsonObject keeps
 * its text open in body_: each member method calls key() for the comma and the name, then appends
 * one value, and Text() adds the closing brace to a copy, so members can still be added
 * afterwards. Strings are decoded rune by rune, which is where invalid UTF-8 is noticed.
 */
#include "base/json.h"

#include <cmath>

#include "base/strings.h"

namespace base {

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string Base64(std::string_view bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits and their characters become padding: "M" (0x4D) gives
    // indexes 19 and 16, so "TQ==", while "Ma" gives "TWE=".
    unsigned v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string JsonString(std::string_view s, JsonEscapes escapes) {
  const bool html = escapes == JsonEscapes::Html;
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      out += "\\ufffd";
      // Skips a single byte, so a valid character right after the bad byte is still kept.
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // DEL, C1 controls and the line separators are valid in JSON, but escaping them keeps
        // a line of output free of anything a terminal or a line-oriented reader acts on.
        // The configuration file has always kept DEL and C1 as they are and escaped the
        // HTML specials instead.
        if (r < 0x20 || r == 0x2028 || r == 0x2029 || (html ? (r == '<' || r == '>' || r == '&')
                                                             : (r == 0x7F || (r >= 0x80 && r < 0xA0)))) {
          // No character that gets here is above U+2029, so two bytes hold it: U+2028 is written
          // as 20 and 28.
          out += "\\u";
          AppendHexByte(out, static_cast<unsigned char>(r >> 8));
          AppendHexByte(out, static_cast<unsigned char>(r & 0xFF));
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

void JsonObject::key(std::string_view k) {
  // The text starts as "{", so a size of 1 means no member yet and no comma.
  if (body_.size() > 1) body_ += ',';
  body_ += JsonString(k);
  body_ += ':';
}

JsonObject& JsonObject::Str(std::string_view k, std::string_view value) {
  key(k);
  body_ += JsonString(value);
  if (!ValidUTF8(value)) {
    key(std::string(k) + "_bytes");
    body_ += '"' + Base64(value) + '"';
  }
  return *this;
}

JsonObject& JsonObject::Int(std::string_view k, int64_t value) {
  key(k);
  body_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::Bool(std::string_view k, bool value) {
  key(k);
  body_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::Fixed(std::string_view k, double value, int decimals) {
  key(k);
  // JSON has no notation for NaN or infinity; printed as they are, they would make the whole
  // object unreadable to a parser.
  if (!std::isfinite(value)) value = 0;
  body_ += Sprintf("%.*f", decimals, value);
  return *this;
}

JsonObject& JsonObject::Null(std::string_view k) {
  key(k);
  body_ += "null";
  return *this;
}

JsonObject& JsonObject::Raw(std::string_view k, std::string_view json) {
  key(k);
  // Appended unchecked and unescaped, so the caller must pass one complete JSON value.
  body_ += json;
  return *this;
}

}  // namespace base
