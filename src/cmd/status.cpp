#include "cmd/app.h"

namespace cmd {

void AddStatusCommand(cli::Command&, App&) {}

}  // namespace cmd
