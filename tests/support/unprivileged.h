#pragma once
#include <functional>
#include <optional>
#include <string>

namespace testsupport {

/// What a function run without root's rights returned, or why it could not be run.
struct ChildOutcome {
  std::optional<std::string> text;  // the function's result
  std::string skip;                 // set when rights could not be dropped
};

/// Runs `fn` in a forked child that, when we are root, first drops to uid/gid 65534: mode
/// bits do not stop root, so permission cases need an ordinary user. Paths the child uses
/// must be reachable by that user.
ChildOutcome RunUnprivileged(const std::function<std::string()>& fn);

}  // namespace testsupport
