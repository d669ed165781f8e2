#include "uploader/token_check.h"

#include <algorithm>

#include "base/redact.h"
#include "base/strings.h"
#include "http/url.h"
#include "uploader/uploader.h"

namespace uploader {

namespace {

constexpr const char* kProbeAlias = "kelvane cli login probe";
// The probe's body is empty on purpose: the boundary only makes the request look like an
// upload, so the service checks the token before it finds the file part missing.
constexpr const char* kProbeContentType = "multipart/form-data; boundary=kelvane-cli-probe";
// Enough of an error body to explain a refusal; a misbehaving service cannot make us
// hold more.
constexpr size_t kProbeBodyCap = 2048;

}  // namespace

base::Result<void> CheckToken(http::Transport& t, const std::string& uploadURL, const std::string& domain,
                              const std::string& token) {
  auto parsed = http::ParseURL(uploadURL);
  if (!parsed) return parsed.error().Wrap("invalid upload URL");
  http::URL url = *parsed;

  // The same endpoint and parameters as an upload, so a token that works here works there.
  http::Values query = http::ParseQuery(url.rawQuery);
  query["domain_name"] = {domain};
  query["alias"] = {kProbeAlias};
  url.rawQuery = http::EncodeQuery(query);

  http::Request req;
  req.method = "POST";
  req.url = url.String();
  req.headers = RequestHeaders(token, kProbeContentType);

  std::string body;
  auto resp = t.Do(req, [&body](const char* data, size_t len) {
    body.append(data, std::min(len, kProbeBodyCap - body.size()));
    return body.size() < kProbeBodyCap;
  });
  if (!resp) return resp.error().Wrap("could not reach " + url.host);

  // A token that got past the service's authorisation earns 400 for the missing file.
  if (resp->code == 400 || (resp->code >= 200 && resp->code <= 299)) return base::Ok();

  // A service that echoes the request back must not make us print the secret.
  base::AddSecret(token);
  // One line whatever the service sent: the error is printed among lines of our own.
  const std::string shown = base::Printable(base::Redact(base::TrimSpace(body)));
  if (base::ToLowerASCII(body).find("token") != std::string::npos) {
    return base::Error("server rejected the token: " + shown);
  }
  return base::Error("could not confirm the token (status " + resp->status + "): " + shown);
}

}  // namespace uploader
