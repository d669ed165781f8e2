#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <ostream>

#include "base/buildinfo.h"
#include "base/redact.h"
#include "cmd/app.h"
#include "cmd/packaged.h"
#include "selfupdate/selfupdate.h"

namespace cmd {

namespace {

struct upgradeOptions {
  bool check = false;
  bool force = false;
  std::string target;
  std::string baseURL = base::kDefaultBuildsURL;
};

// The running program, links resolved; empty when the system cannot tell.
std::string runningExecutable() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    path = real;
    std::free(real);
  }
  return path;
}

// A program that a package installed is the package manager's to replace: a replacement made
// here shows as a changed file to it, and its next upgrade quietly puts its own build back.
// Only --force (without --check) goes on, and says what it does.
base::Result<void> refusePackagedInstall(cli::Command& cmd, const upgradeOptions& o) {
  const std::string exe = runningExecutable();
  if (exe.empty()) return base::Ok();
  const std::string pkg = PackageOwning(exe);
  if (pkg.empty()) return base::Ok();
  if (o.check || !o.force) return base::Error("kelvane-cli was installed from a package; upgrade it with apt");
  cmd.Err() << "warning: " << exe << " belongs to the package " << pkg
            << "; replacing it anyway (dpkg will report it changed, and the next upgrade of the package puts "
               "the packaged build back)\n";
  return base::Ok();
}

base::Result<void> runUpgrade(cli::Command& cmd, const upgradeOptions& o) {
  TRY(refusePackagedInstall(cmd, o));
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
