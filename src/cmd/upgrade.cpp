#include <memory>
#include <ostream>

#include "base/buildinfo.h"
#include "base/redact.h"
#include "cmd/app.h"
#include "selfupdate/selfupdate.h"

namespace cmd {

namespace {

struct upgradeOptions {
  bool check = false;
  bool force = false;
  std::string target;
  std::string baseURL = base::kDefaultBuildsURL;
};

base::Result<void> runUpgrade(cli::Command& cmd, const upgradeOptions& o) {
  base::AddURLSecrets(o.baseURL);
  selfupdate::Options opts;
  opts.BaseURL = o.baseURL;
  opts.Version = o.target;
  WarnIfPlainHTTP(o.baseURL);
  TRY_ASSIGN(selfupdate::Status st, selfupdate::Check(opts));

  std::ostream& out = cmd.Out();
  out << "installed: " << base::kVersion << " (" << st.ExecutablePath << ")\n";
  out << "platform:  " << st.Platform << "/" << st.Arch << "\n";
  if (st.UpToDate && (o.check || !o.force)) {
    out << "\nAlready up to date.\n";
    return base::Ok();
  }
  if (o.check) {
    out << "\nAn upgrade is available. Run: kelvane-cli upgrade\n";
    return base::Ok();
  }
  out << "\ndownloading " << st.DownloadURL << "\n" << std::flush;
  TRY(selfupdate::Download(opts, st));
  out << "checksum verified\n";
  // A build that cannot even tell its version here (a text file, another processor's
  // build, a broken one) would replace a working program with one that cannot upgrade
  // itself back: it is tried before the swap, and not installed unless it answers.
  auto version = selfupdate::StagedVersion(st);
  if (!version) {
    selfupdate::Discard(st);
    return version.error().Wrap("the published build does not run here");
  }
  TRY(selfupdate::Apply(st));
  out << "\nUpgraded to " << *version << "\n";
  return base::Ok();
}

}  // namespace

void AddUpgradeCommand(cli::Command& root, App&) {
  auto c = std::make_unique<cli::Command>(
      "upgrade", "Upgrade kelvane-cli to the latest published version",
      "Replaces the running kelvane-cli binary with the latest published build.\n\n"
      "The download is verified against the published checksums before anything is replaced.\n"
      "Use --check to see whether an upgrade is available without installing it.");
  // The options live as long as the command that reads them.
  auto o = std::make_shared<upgradeOptions>();
  c->BoolFlag(&o->check, "check", 0, "Only report whether an upgrade is available");
  c->BoolFlag(&o->force, "force", 0, "Reinstall even if already up to date");
  c->StringFlag(&o->target, "target", 0, "Install a specific published version instead of the latest");
  c->StringFlag(&o->baseURL, "base-url", 0, "Base URL to download from");
  c->args = cli::ArgRule::None;
  c->run = [o](cli::Command& cmd, const std::vector<std::string>&) { return runUpgrade(cmd, *o); };
  root.AddCommand(std::move(c));
}

}  // namespace cmd
