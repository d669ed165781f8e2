#pragma once
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cmd {

/// Sends the token probe for `domain` to the upload endpoint: an empty multipart POST
/// that the service refuses for its parameters once the token has passed. Succeeds on
/// 400 or 2xx; fails with "server rejected the token: ...", "could not confirm the token
/// (status ...): ...", "could not reach <host>: ..." (also when the whole exchange takes
/// longer than `timeout`) or "invalid upload URL: ...". The token never appears in the
/// error text.
base::Result<void> verifyToken(const std::string& uploadURL, const std::string& domain, const std::string& token,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20));

/// `text` followed by blanks up to `width` terminal columns (a wide character takes two,
/// a combining mark none, an invalid UTF-8 byte one); a longer text is returned whole.
std::string padRight(std::string_view text, size_t width);

}  // namespace cmd
