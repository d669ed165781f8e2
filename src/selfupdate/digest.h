#pragma once
// SHA-256 over libcrypto, shared by the check and the download (not part of the API).
#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>

namespace selfupdate {

/// A running SHA-256.
class sha256 {
 public:
  sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(const void* data, size_t len) { EVP_DigestUpdate(ctx_.get(), data, len); }
  /// The digest as 64 lower-case hex digits.
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) out += {digits[md[i] >> 4], digits[md[i] & 15]};
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace selfupdate
