#include "cmd/root.h"

#include <cerrno>
#include <exception>
#include <istream>
#include <ostream>

#include "base/buildinfo.h"
#include "base/redact.h"
#include "base/sys.h"
#include "cli/command.h"
#include "cmd/app.h"
#include "db/database.h"

namespace cmd {

namespace {

constexpr const char* kRootShort = "A CLI tool to upload files recursively from a directory.";
constexpr const char* kRootLong =
    "kelvane-cli is a CLI application that allows you to upload files\n"
    "from a specified directory to a kelvane storage server. It supports concurrent uploads,\n"
    "tracks file status, and can resume uploads.";

// Closes the shared cache handle when the run ends, however it ends: a command that
// fails after opening the cache must not leave it open.
class CacheCloser {
 public:
  explicit CacheCloser(App& app) : app_(app) {}
  ~CacheCloser() {
    if (app_.cacheHandle) {
      (void)app_.cacheHandle->Close();  // nothing useful to do with a failed close at exit
      app_.cacheHandle.reset();
    }
  }
  CacheCloser(const CacheCloser&) = delete;
  CacheCloser& operator=(const CacheCloser&) = delete;

 private:
  App& app_;
};

}  // namespace

int Execute(const std::vector<std::string>& args, std::istream& in, std::ostream& rawOut, std::ostream& rawErr) {
  // Everything a command prints passes through the redaction of secrets: a token or a
  // proxy password echoed by a server or quoted by a library never reaches the user's
  // terminal or a script's logs.
  base::ClearSecrets();
  base::AddProxySecrets();
  base::RedactingBuf outBuf(rawOut.rdbuf()), errBuf(rawErr.rdbuf());
  std::ostream out(&outBuf), err(&errBuf);
  out.flags(rawOut.flags());
  err.flags(rawErr.flags());
  // A prompt must be on the screen before its answer is read.
  std::ostream* oldTie = in.tie(&out);
  struct TieRestorer {
    std::istream& in;
    std::ostream* old;
    ~TieRestorer() { in.tie(old); }
  } restoreTie{in, oldTie};

  App app;
  cli::Command root("kelvane-cli", kRootShort, kRootLong);
  root.StringFlag(&app.config, "config", 0, "config file", true);
  root.BoolFlag(&app.nonInteractive, "non-interactive", 'y', "disable interactive prompts", true);
  root.StringFlag(&app.token, "token", 0, "access token (overrides $KELVANE_TOKEN and the config file)", true);
  root.StringFlag(&app.domain, "domain", 'd', "Target domain for file uploads", true);
  root.persistentPreRun = [&app](cli::Command&, const std::vector<std::string>&) {
    app.takeTokenFromEnvironment();
    base::AddSecret(app.token);
    base::AddURLSecrets(app.uploadURL);
    return app.loadConfigFile();
  };

  AddAuthCommands(root, app);
  AddStatusCommand(root, app);
  AddSyncCommand(root, app);
  AddUpgradeCommand(root, app);

  CacheCloser closer(app);
  cli::RunOptions opts;
  opts.version = base::kVersion;
  opts.startupHooks.push_back([&app] { clampConcurrency(app); });
  int status = 1;
  try {
    status = cli::Run(root, args, cli::Streams{&in, &out, &err}, opts);
  } catch (const std::exception& e) {
    // A library's exception that escaped its edge is still one error, printed once.
    err << "Error: " << e.what() << "\n";
  }
  out.flush();
  // Output that never arrived (a full disk, an I/O error) makes the command a failure, or a
  // report redirected to a file would be taken for complete. A reader that stopped reading
  // (| head) wanted no more: that ends quietly, as it does for other tools.
  if (const int lost = outBuf.WriteError(); lost != 0 && lost != EPIPE && status == 0) {
    err << "Error: " << base::ErrnoError("failed to write output", lost).text() << "\n";
    status = 1;
  }
  err.flush();
  return status;
}

}  // namespace cmd
