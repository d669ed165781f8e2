#include "cmd/root.h"

#include <exception>
#include <istream>
#include <ostream>

#include "base/buildinfo.h"
#include "cli/command.h"
#include "cmd/app.h"
#include "db/database.h"

namespace cmd {

App::App() = default;
App::~App() = default;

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

int Execute(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  App app;
  cli::Command root("kelvane-cli", kRootShort, kRootLong);
  root.StringFlag(&app.config, "config", 0, "config file", true);
  root.BoolFlag(&app.nonInteractive, "non-interactive", 'y', "disable interactive prompts", true);
  root.StringFlag(&app.token, "token", 0, "access token (overrides config file)", true);
  root.StringFlag(&app.domain, "domain", 'd', "Target domain for file uploads", true);
  root.persistentPreRun = [&app](cli::Command&, const std::vector<std::string>&) { return app.loadConfigFile(); };

  AddAuthCommands(root, app);
  AddStatusCommand(root, app);
  AddSyncCommand(root, app);
  AddUpgradeCommand(root, app);

  CacheCloser closer(app);
  cli::RunOptions opts;
  opts.version = base::kVersion;
  opts.startupHooks.push_back([&app] { clampConcurrency(app); });
  try {
    return cli::Run(root, args, cli::Streams{&in, &out, &err}, opts);
  } catch (const std::exception& e) {
    // A library's exception that escaped its edge is still one error, printed once.
    err << "Error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace cmd
