#pragma once
#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

namespace base {

/// printf into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

std::string Vsprintf(const char* fmt, va_list ap);

/// A byte count as "512 B", "1.5 KB", "1024.0 KB", "5.0 GB": the unit is chosen by whole
/// division by 1024, then the value is shown to the nearest tenth (ties to even).
std::string FormatBytes(int64_t n);

/// Decodes the UTF-8 character at s[i] into *out and returns its length in bytes, or 0 when
/// the byte there starts no valid sequence (stray continuation, overlong form, surrogate,
/// beyond U+10FFFF, cut short).
size_t DecodeRune(std::string_view s, size_t i, char32_t* out);

/// The text in double quotes with backslash escapes for quote, backslash, control and
/// non-printable characters; an invalid UTF-8 byte is written as \xNN.
std::string Quote(std::string_view s);

/// A file or folder name (or path) as a log line or listing shows it: unchanged, unless it
/// holds a control character (C0, DEL, C1) or invalid UTF-8, which could forge lines or
/// drive the terminal; such a name is shown as Quote(name).
std::string ShowName(std::string_view name);

/// Text from outside (an answer body, a library's or the system's message, a whole log
/// line) made safe for a terminal: unchanged unless it holds what ShowName quotes for; then
/// each control character and invalid byte is written as Quote writes it, without the quotes.
std::string Printable(std::string_view text);

/// Printable for a text of several lines of our own (an error with its hints): line ends and
/// tabs are kept, everything else Printable escapes is escaped.
std::string PrintableLines(std::string_view text);

/// Appends the UTF-8 encoding of `r` (at most U+10FFFF).
void AppendRune(std::string& out, char32_t r);

/// Appends `byte` as two hex digits, lower case unless `upper`.
void AppendHexByte(std::string& out, unsigned char byte, bool upper = false);
/// Every byte of `bytes` as two lower-case hex digits.
std::string Hex(std::string_view bytes);

/// Surrounding ASCII white space (blank, \t, \n, \v, \f, \r) removed.
std::string_view TrimSpace(std::string_view s);
std::string ToLowerASCII(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, char sep);

/// Lexical clean of a slash path: repeated "/" and "." elements dropped, "name/.."
/// folded away, no trailing "/"; "" becomes ".".
std::string CleanPath(std::string_view path);
/// Joins with "/" and cleans; empty elements are ignored.
std::string JoinPath(std::string_view a, std::string_view b);
/// Everything before the last "/" ("." when there is none, "/" for a root entry).
std::string DirName(std::string_view path);
/// The last element of the path.
std::string BaseName(std::string_view path);

}  // namespace base
