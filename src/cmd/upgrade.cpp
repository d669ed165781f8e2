#include "cmd/app.h"

namespace cmd {

void AddUpgradeCommand(cli::Command&, App&) {}

}  // namespace cmd
