#include "cmd/packaged.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <string_view>
#include <vector>

namespace cmd {

namespace {

constexpr std::string_view kListSuffix = ".list";

// dpkg records a path as the package shipped it; on a merged /usr the same file is also
// reachable (and resolved) under the other name, so both are asked for.
std::vector<std::string> namesOf(const std::string& path) {
  std::vector<std::string> names{path};
  for (std::string_view dir : {"/bin/", "/sbin/", "/lib/", "/lib64/"}) {
    const std::string usr = "/usr" + std::string(dir);
    if (path.rfind(usr, 0) == 0) names.push_back(std::string(dir) + path.substr(usr.size()));
    if (path.rfind(dir, 0) == 0) names.push_back("/usr" + path);
  }
  return names;
}

}  // namespace

std::string PackageOwning(const std::string& path, const std::string& infoDir) {
  DIR* d = ::opendir(infoDir.c_str());
  if (d == nullptr) return "";
  std::vector<std::string> lists;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() > kListSuffix.size() && name.ends_with(kListSuffix)) lists.emplace_back(name);
  }
  ::closedir(d);
  std::sort(lists.begin(), lists.end());  // the same answer on every run, whatever the folder's order
  const std::vector<std::string> names = namesOf(path);
  for (const std::string& list : lists) {
    std::ifstream f(infoDir + "/" + list);
    for (std::string line; std::getline(f, line);) {
      if (std::find(names.begin(), names.end(), line) == names.end()) continue;
      std::string pkg = list.substr(0, list.size() - kListSuffix.size());
      return pkg.substr(0, pkg.find(':'));  // "name:amd64" for packages of several architectures
    }
  }
  return "";
}

}  // namespace cmd
