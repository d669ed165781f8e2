#pragma once
#include <string>

#include "base/error.h"
#include "http/transport.h"

namespace uploader {

/// Sends the token probe for `domain` to the upload endpoint through `t`: an empty multipart
/// POST that the service refuses for its parameters once the token has passed. Succeeds on
/// 400 or 2xx; fails with "server rejected the token: ...", "could not confirm the token
/// (status ...): ...", "could not reach <host>: ..." or "invalid upload URL: ...". The token
/// never appears in the error text.
base::Result<void> CheckToken(http::Transport& t, const std::string& uploadURL, const std::string& domain,
                              const std::string& token);

}  // namespace uploader
