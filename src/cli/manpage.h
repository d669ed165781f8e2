#pragma once
#include <string>

#include "cli/command.h"

namespace cli {

/// The manual page of a whole command tree in man(7) markup: NAME, SYNOPSIS, DESCRIPTION,
/// COMMANDS (every command users can run, with its help text and options) and OPTIONS
/// (the root's). Built from the same records as --help, so the two cannot disagree; the
/// sections that no command knows about (files, environment, exit status, examples) are
/// appended by the build. Call it on a tree Run has completed (help, completion and the
/// default options in place), as the hidden "__manpage" command does.
std::string ManPage(Command& root, const std::string& version);

}  // namespace cli
