// The shell's side of the configuration: finding the file, the domain check and the token
// a command uses. The store itself is the config module's.
#include <cstdlib>
#include <string>

#include "base/redact.h"
#include "base/strings.h"
#include "cmd/app.h"
#include "config/config.h"
#include "db/database.h"

namespace cmd {

App::App() = default;
App::~App() = default;

namespace {

// Unicode white space: ASCII blanks, NEL, no-break space and the Z categories.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

bool IsBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = base::DecodeRune(s, i, &r);
    if (n == 0 || !isSpaceRune(r)) return false;
    i += n;
  }
  return true;
}

base::Result<void> App::loadConfigFile() {
  if (config.empty()) {
    auto dir = config::UserConfigDir();
    if (!dir) return dir.error().Wrap("failed to get user config directory");
    config = base::JoinPath(base::JoinPath(*dir, "kelvane-cli"), "config.json");
  }
  TRY_ASSIGN(cfg, config::LoadConfig(config));
  return base::Ok();
}

void App::takeTokenFromEnvironment() {
  if (!token.empty()) return;
  if (const char* v = std::getenv(kTokenEnv)) token = v;
}

base::Result<void> App::requireDomain() const {
  if (IsBlank(domain)) return base::Error("no domain given: pass -d/--domain");
  return base::Ok();
}

base::Result<void> App::resolveToken() {
  TRY(requireDomain());
  const std::string key = config::cleanDomainKey(domain);
  if (token.empty()) token = cfg.GetToken(key);
  if (token.empty()) {
    return base::Error("no access token for " + domain + ". Run: kelvane-cli login --domain " + domain);
  }
  base::AddSecret(token);
  return base::Ok();
}

}  // namespace cmd
