#pragma once
#include <string>
#include <string_view>

namespace cli {

/// The completion scripts for each shell. Every script asks the program itself through
/// the hidden request command (`requestCmd`, "__complete" or "__completeNoDesc") and
/// never evaluates the words typed on the command line.
std::string BashScript(const std::string& name, const std::string& requestCmd);
std::string ZshScript(const std::string& name, const std::string& requestCmd);
std::string FishScript(const std::string& name, const std::string& requestCmd);
std::string PowerShellScript(const std::string& name, const std::string& requestCmd);

/// The script templates, with @KEY@ marks where the above fill in the program's name,
/// the request command and the directive bits. Made by the build from the files under
/// src/cli/completion/.
namespace templates {
extern const std::string_view kBash;
extern const std::string_view kZsh;
extern const std::string_view kFish;
extern const std::string_view kPowerShell;
}  // namespace templates

}  // namespace cli
