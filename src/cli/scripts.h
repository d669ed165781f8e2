#pragma once
#include <string>

namespace cli {

/// The completion scripts for each shell. Every script asks the program itself through
/// the hidden request command (`requestCmd`, "__complete" or "__completeNoDesc") and
/// never evaluates the words typed on the command line.
std::string BashScript(const std::string& name, const std::string& requestCmd);
std::string ZshScript(const std::string& name, const std::string& requestCmd);
std::string FishScript(const std::string& name, const std::string& requestCmd);
std::string PowerShellScript(const std::string& name, const std::string& requestCmd);

}  // namespace cli
