#include "cmd/app.h"

namespace cmd {

base::Result<void> App::openDatabase() { return base::Error("cache not available in this build"); }

}  // namespace cmd
