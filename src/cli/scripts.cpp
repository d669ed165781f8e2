/*
 * Produces the shell completion scripts by replacing marks in templates built into the program.
 * Each public function picks one template and hands it to fill with the program's name and request
 * command.
 */
#include "cli/scripts.h"

#include <string>
#include <string_view>

#include "cli/internal.h"

namespace cli {

namespace {

// Fills @NAME@ (the program), @VAR@ (the program as an identifier), @REQ@ (the request
// command) and the directive bits into a script template (src/cli/completion/).
std::string fill(std::string_view tmpl, const std::string& name, const std::string& requestCmd) {
  std::string var = name;
  // These characters cannot stand in a shell identifier: "kelvane-cli" becomes "kelvane_cli".
  for (char& c : var) {
    if (c == '-' || c == ':' || c == '.') c = '_';
  }
  struct Sub {
    std::string_view key;
    std::string value;
  };
  // The numbers come from the enum itself, so the scripts test the same bits the program answers
  // with.
  const Sub subs[] = {{"@NAME@", name},
                      {"@VAR@", var},
                      {"@REQ@", requestCmd},
                      {"@ERROR@", std::to_string(kCompError)},
                      {"@NOSPACE@", std::to_string(kCompNoSpace)},
                      {"@NOFILE@", std::to_string(kCompNoFileComp)},
                      {"@FILEEXT@", std::to_string(kCompFilterFileExt)},
                      {"@DIRS@", std::to_string(kCompFilterDirs)},
                      {"@KEEPORDER@", std::to_string(kCompKeepOrder)}};
  std::string out;
  out.reserve(tmpl.size() + 1024);
  size_t i = 0;
  // A single pass from left to right: inserted values are not scanned again, so a mark inside a
  // name stays as it is. An "@" that begins no known key is copied like any other character.
  while (i < tmpl.size()) {
    bool replaced = false;
    if (tmpl[i] == '@') {
      for (const Sub& s : subs) {
        if (tmpl.substr(i, s.key.size()) == s.key) {
          out += s.value;
          i += s.key.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += tmpl[i++];
  }
  return out;
}

}  // namespace

std::string BashScript(const std::string& name, const std::string& requestCmd) { return fill(templates::kBash, name, requestCmd); }
std::string ZshScript(const std::string& name, const std::string& requestCmd) { return fill(templates::kZsh, name, requestCmd); }
std::string FishScript(const std::string& name, const std::string& requestCmd) { return fill(templates::kFish, name, requestCmd); }
std::string PowerShellScript(const std::string& name, const std::string& requestCmd) {
  return fill(templates::kPowerShell, name, requestCmd);
}

}  // namespace cli
