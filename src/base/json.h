#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

/// True when every byte of `s` belongs to a valid UTF-8 sequence.
bool ValidUTF8(std::string_view s);

/// Standard base64 (RFC 4648, with padding).
std::string Base64(std::string_view bytes);

/// Which characters JsonString escapes beyond the quote, the backslash and the C0 controls
/// that JSON requires. Both escape U+2028 and U+2029.
enum class JsonEscapes {
  /// DEL and the C1 controls too: a line of output for a terminal or a line-oriented reader.
  Line,
  /// "<", ">" and "&" too, so the text is safe to paste into HTML (the configuration file).
  Html,
};

/// `s` as a JSON string literal, quotes included. Valid UTF-8 is kept as it is; each byte
/// that starts no valid sequence becomes \ufffd, so the result is valid JSON whatever the
/// input. Escapes are written \n, \t and the like where JSON has them, else \u00xx.
std::string JsonString(std::string_view s, JsonEscapes escapes = JsonEscapes::Line);

/// One JSON object built member by member, in the order added.
class JsonObject {
 public:
  /// A string member. When `value` is not valid UTF-8, a second member `<key>_bytes` follows
  /// with its raw bytes in base64, so nothing of a name is lost.
  JsonObject& Str(std::string_view key, std::string_view value);
  JsonObject& Int(std::string_view key, int64_t value);
  JsonObject& Bool(std::string_view key, bool value);
  /// A number with a fixed count of decimals (a non-finite value is written as 0).
  JsonObject& Fixed(std::string_view key, double value, int decimals);
  JsonObject& Null(std::string_view key);
  /// A member whose value is already JSON text (an array or an object).
  JsonObject& Raw(std::string_view key, std::string_view json);

  /// The object's text, without a line end.
  std::string Text() const { return body_ + "}"; }

 private:
  void key(std::string_view k);
  std::string body_ = "{";
};

}  // namespace base
