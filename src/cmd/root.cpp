#include "cmd/root.h"

#include <iostream>

namespace cmd {

int Execute(const std::vector<std::string>&, std::istream&, std::ostream&, std::ostream&) { return 0; }

}  // namespace cmd
