#pragma once
#include <streambuf>
#include <string>
#include <string_view>

namespace base {

/// How a token may be shown: the same length in bytes; up to 8 bytes all "*", longer ones
/// keep their first and last 4 bytes around one "*" per byte beyond 8.
std::string MaskToken(std::string_view token);

/// Registers a secret (an access token) that Redact shows as MaskToken(secret) from now on.
/// Process-wide and safe from many threads. Secrets shorter than 4 bytes are not
/// registered: masking every occurrence of a letter or two would garble every line and
/// hide nothing worth hiding.
void AddSecret(std::string_view secret);

/// Registers the password of a URL's user-info ("scheme://user:password@host", the scheme
/// optional, as proxy settings allow), as written and percent-decoded, shown as "***".
void AddURLSecrets(std::string_view url);

/// AddURLSecrets for every proxy setting of the environment that the HTTP library reads.
void AddProxySecrets();

/// Forgets every registered secret (a new in-process run starts clean).
void ClearSecrets();

/// `text` with every registered secret replaced by its shown form, and the password of
/// every "scheme://user:password@host" in it replaced by "***". Everything else is kept
/// byte for byte.
std::string Redact(std::string_view text);

/// A stream buffer that passes whole lines (and whatever is pending at a flush) through
/// Redact to another buffer: one place that keeps secrets out of everything a command
/// prints.
class RedactingBuf : public std::streambuf {
 public:
  explicit RedactingBuf(std::streambuf* target) : target_(target) {}
  ~RedactingBuf() override { emit(); }
  RedactingBuf(const RedactingBuf&) = delete;
  RedactingBuf& operator=(const RedactingBuf&) = delete;

  /// The errno of the first write or flush of the target that failed or fell short, or 0:
  /// output lost to a full disk must not pass for a success.
  int WriteError() const { return writeError_; }

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void emit();

  void noteFailure();

  std::streambuf* target_;
  std::string pending_;
  int writeError_ = 0;
};

}  // namespace base
