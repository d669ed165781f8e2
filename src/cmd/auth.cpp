#include "cmd/auth.h"

#include <locale.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <ostream>
#include <vector>

#include "base/buildinfo.h"
#include "base/redact.h"
#include "base/strings.h"
#include "cmd/app.h"
#include "cmd/guard.h"
#include "cmd/termio.h"
#include "config/config.h"
#include "http/client.h"
#include "uploader/token_check.h"

namespace cmd {

namespace {

struct LoginOptions {
  bool noVerify = false;
};

// No service issues tokens anywhere near this long; a longer "token" is a mistake (a file
// piped in by accident) and must not be held in memory, sent or saved.
constexpr size_t kMaxTokenBytes = 4096;
// Room for blanks around a pasted token before the line counts as too long.
constexpr size_t kMaxTokenLine = kMaxTokenBytes + 1024;

const base::Error& errTokenTooLong() {
  static const base::Error err(base::Sprintf("access token is longer than %zu bytes", kMaxTokenBytes));
  return err;
}

// The configuration file is JSON, which holds text: bytes that are no UTF-8 would be saved
// as something else than what the service was shown. Control characters are no part of
// any token, and a terminal would act on them wherever the token is shown.
base::Result<void> checkTokenText(std::string_view token) {
  for (size_t i = 0; i < token.size();) {
    char32_t r = 0;
    size_t n = base::DecodeRune(token, i, &r);
    if (n == 0) return base::Error("access token is not valid UTF-8 text");
    if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) return base::Error("access token holds a control character");
    i += n;
  }
  return base::Ok();
}

// At a terminal the descriptor is read directly: the echo must be off for exactly this
// read, which a buffered stream could not promise. Anything else (a pipe, a file, the
// streams of an in-process run) is read as one line from the command's input.
base::Result<std::string> readToken(cli::Command& cmd, const std::string& prompt) {
  std::ostream& out = cmd.Out();
  out << prompt;
  out.flush();
  if (&cmd.In() == &std::cin && IsTerminal(STDIN_FILENO)) {
    auto line = ReadLineNoEcho(STDIN_FILENO, kMaxTokenLine);
    out << "\n";
    out.flush();
    if (!line) return line.error();
    if (line->size() > kMaxTokenLine) return errTokenTooLong();
    return std::string(base::TrimSpace(*line));
  }
  LineRead r = ReadLine(cmd.In(), kMaxTokenLine);
  if (r.text.size() > kMaxTokenLine) return errTokenTooLong();
  std::string text(base::TrimSpace(r.text));
  if (r.error && text.empty()) return *r.error;
  return text;
}

base::Result<void> runLogin(cli::Command& cmd, App& app, const LoginOptions& opts) {
  TRY(app.requireDomain());
  // Checked before the prompt: a mistyped endpoint must never be replaced by another.
  TRY(CheckUploadURL(app.uploadURL));
  const std::string key = config::cleanDomainKey(app.domain);
  std::ostream& out = cmd.Out();

  // A token given on the command line is taken as it is: no prompt, no trimming.
  std::string token = app.token;
  if (token.empty()) {
    if (app.nonInteractive) return base::Error("no token given: pass --token or run without --non-interactive");
    if (!app.cfg.GetToken(key).empty()) {
      out << "A token is already stored for " << app.domain << ". Entering a new one replaces it.\n";
    }
    auto read = readToken(cmd, "Access token for " + app.domain + ": ");
    if (!read && read.error().SameAs(errTokenTooLong())) return read.error();
    if (!read) return read.error().Wrap("failed to read token");
    token = std::move(*read);
  }
  if (token.empty()) return base::Error("access token cannot be empty");
  if (token.size() > kMaxTokenBytes) return errTokenTooLong();
  TRY(checkTokenText(token));
  base::AddSecret(token);

  if (opts.noVerify) {
    out << "Skipping verification (--no-verify).\n";
  } else {
    WarnIfPlainHTTP(app.uploadURL);
    out << "Verifying against " << app.uploadURL << " ... ";
    out.flush();  // the probe may take a while; show what we are waiting for
    auto verified = verifyToken(app.uploadURL, app.domain, token);
    if (!verified) {
      out << "failed\n";
      out.flush();
      return verified.error();
    }
    out << "ok\n";
  }

  // The file is read again under its lock: a logout or another login that finished while
  // this one waited for the user or the service stays done.
  auto saved = config::UpdateConfig(app.config, [&](config::configManager& cfg) {
    cfg.SetToken(key, token);
    return true;
  });
  if (!saved) return saved.error().Wrap("token verified but could not be saved");
  app.cfg = std::move(*saved);
  out << "Saved token for " << app.domain << " in " << app.config << "\n";
  return base::Ok();
}

base::Result<void> runLogout(cli::Command& cmd, App& app) {
  TRY(app.requireDomain());
  const std::string key = config::cleanDomainKey(app.domain);
  std::ostream& out = cmd.Out();
  bool removed = false;
  auto saved = config::UpdateConfig(app.config, [&](config::configManager& cfg) {
    removed = cfg.DeleteToken(key);
    return removed;  // nothing to remove: the file is left as it is
  });
  if (!saved) return saved.error().Wrap("failed to update config");
  app.cfg = std::move(*saved);
  if (!removed) {
    out << "No token stored for " << app.domain << "\n";
    return base::Ok();
  }
  out << "Removed token for " << app.domain << "\n";
  return base::Ok();
}

base::Result<void> runWhoami(cli::Command& cmd, App& app) {
  std::ostream& out = cmd.Out();
  const std::vector<std::string> keys = app.cfg.Domains();
  if (keys.empty()) {
    out << "No tokens stored in " << app.config << "\n";
    out << "Run: kelvane-cli login --domain <domain>\n";
    return base::Ok();
  }
  out << "Config: " << app.config << "\n\n";
  for (const std::string& key : keys) {
    // A key is whatever the file holds: one with control characters (a terminal escape)
    // is shown quoted rather than sent to the terminal raw.
    std::string quoted = base::Quote(key);
    const bool plain = quoted.size() == key.size() + 2;
    out << "  " << padRight(plain ? key : quoted, 40) << " " << base::MaskToken(app.cfg.GetToken(key)) << "\n";
  }
  return base::Ok();
}

}  // namespace

std::string padRight(std::string_view text, size_t width) {
  // Columns as a terminal draws them: a wide character (CJK, most emoji) takes two, a
  // combining mark none. The widths come from the C library's UTF-8 tables, whatever the
  // user's locale; a byte that starts no valid sequence counts as one column.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  locale_t previous = utf8 ? ::uselocale(utf8) : static_cast<locale_t>(nullptr);
  size_t columns = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    size_t n = base::DecodeRune(text, i, &r);
    if (n == 0) {
      ++columns, ++i;
      continue;
    }
    int w = utf8 ? ::wcwidth(static_cast<wchar_t>(r)) : 1;
    columns += w < 0 ? 1 : static_cast<size_t>(w);
    i += n;
  }
  if (utf8) ::uselocale(previous);
  std::string padded(text);
  if (columns < width) padded.append(width - columns, ' ');
  return padded;
}

base::Result<void> verifyToken(const std::string& uploadURL, const std::string& domain, const std::string& token,
                               std::chrono::milliseconds timeout) {
  http::Client client(timeout);
  return uploader::CheckToken(client, uploadURL, domain, token);
}

void AddAuthCommands(cli::Command& root, App& app) {
  auto loginOpts = std::make_shared<LoginOptions>();
  auto login = std::make_unique<cli::Command>(
      "login", "Store an access token for a domain",
      "Prompts for a kelvane service-account token and saves it for the given domain.\n\n"
      "The token is verified against the server before it is stored, by sending a request\n"
      "that is guaranteed to be rejected for its parameters. Nothing is uploaded.");
  login->BoolFlag(&loginOpts->noVerify, "no-verify", 0, "Store the token without checking it against the server");
  login->StringFlag(&app.uploadURL, "upload-url", 0, "Upload endpoint used for verification");
  login->run = [&app, loginOpts](cli::Command& cmd, const std::vector<std::string>&) {
    return runLogin(cmd, app, *loginOpts);
  };
  root.AddCommand(std::move(login));

  auto logout = std::make_unique<cli::Command>("logout", "Remove the stored access token for a domain");
  logout->run = [&app](cli::Command& cmd, const std::vector<std::string>&) { return runLogout(cmd, app); };
  root.AddCommand(std::move(logout));

  auto whoami = std::make_unique<cli::Command>("whoami", "Show which domains have a stored token");
  whoami->run = [&app](cli::Command& cmd, const std::vector<std::string>&) { return runWhoami(cmd, app); };
  root.AddCommand(std::move(whoami));
}

}  // namespace cmd
