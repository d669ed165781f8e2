#include "cmd/app.h"

namespace cmd {

void AddAuthCommands(cli::Command&, App&) {}

}  // namespace cmd
