#pragma once
#include <iosfwd>
#include <string>
#include <vector>

namespace cmd {

/// Runs the tool on the given arguments (without the program name) and returns the
/// process's exit status. The cache handle is closed on every way out.
int Execute(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace cmd
