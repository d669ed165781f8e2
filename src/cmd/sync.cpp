#include "cmd/app.h"

namespace cmd {

void AddSyncCommand(cli::Command&, App&) {}
void clampConcurrency(App&) {}

}  // namespace cmd
