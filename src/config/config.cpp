// The configuration file: where it lives, how it is read, and how it is saved without
// ever leaving a half-written file behind.
#include "config/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/lockfile.h"
#include "base/strings.h"
#include "base/sys.h"
#include "base/trust.h"

namespace config {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Unicode lower case of one character. The process's own locale is left alone: the
// tables come from a C.UTF-8 locale object of our own.
char32_t toLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    return l;
  }();
  if (loc == static_cast<locale_t>(nullptr)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

// "tokens" matched the way the member names of our config have always been matched:
// without regard to case, the Kelvin sign and the long s counting as "k" and "s".
bool isTokensKey(std::string_view key) {
  std::string folded;
  for (size_t i = 0; i < key.size();) {
    char32_t r;
    size_t n = base::DecodeRune(key, i, &r);
    if (n == 0) return false;
    if (r == 0x212A) r = 'k';
    if (r == 0x17F) r = 's';
    if (r >= 0x80) return false;
    folded += static_cast<char>(r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r);
    i += n;
  }
  return folded == "tokens";
}

std::string parseErrorText(const std::exception& e) {
  std::string text = e.what();
  // "[json.exception.parse_error.101] parse error at ...": the bracketed tag tells a
  // user nothing.
  if (!text.empty() && text[0] == '[') {
    size_t end = text.find("] ");
    if (end != std::string::npos) text = text.substr(end + 2);
  }
  // "...; last read: '<file content>'; expected ...": the content is where a token sits
  // when a quote is missing, so only the position and the parser's verdict are kept. The
  // "expected" part names one of the parser's own token kinds, never file content.
  const size_t lastRead = text.find("; last read: ");
  if (lastRead != std::string::npos) {
    static constexpr std::string_view kExpected[] = {
        "<uninitialized>", "true literal", "false literal", "null literal", "string literal",
        "number literal",  "'['",          "'{'",           "']'",          "'}'",
        "':'",             "','",          "<parse error>", "end of input", "'[', '{', or a literal",
        "unknown token"};
    std::string tail;
    for (std::string_view kind : kExpected) {
      const std::string suffix = "; expected " + std::string(kind);
      if (text.size() - lastRead > suffix.size() && base::HasSuffix(text, suffix)) {
        tail = suffix;
        break;
      }
    }
    text = text.substr(0, lastRead) + tail;
  }
  return text;
}

base::Result<configManager> decodeConfig(const std::string& data) {
  // Objects as sorted maps: a document-ordered object finds each new member by a linear
  // search, which made a file of 100,000 domains take seconds to load. The one place where
  // document order matters, which of several spellings of "tokens" counts, is served by
  // noting the top-level names as the parser meets them.
  using json = nlohmann::json;
  std::vector<std::string> topLevel;
  json doc;
  try {
    doc = json::parse(data, [&topLevel](int depth, json::parse_event_t event, json& parsed) {
      if (depth == 1 && event == json::parse_event_t::key && parsed.is_string()) {
        topLevel.push_back(parsed.get<std::string>());
      }
      return true;
    });
  } catch (const json::exception& e) {
    return base::Error(parseErrorText(e));
  }
  configManager cfg;
  if (doc.is_null()) return cfg;
  if (!doc.is_object()) return base::Error(std::string("the configuration is ") + doc.type_name() + ", not an object");
  const json* tokens = nullptr;
  if (auto it = doc.find("tokens"); it != doc.end()) {
    tokens = &it.value();
  } else {
    for (const std::string& name : topLevel) {
      if (isTokensKey(name)) {
        tokens = &doc.at(name);
        break;
      }
    }
  }
  if (tokens == nullptr || tokens->is_null()) return cfg;
  if (!tokens->is_object()) return base::Error(std::string("\"tokens\" is ") + tokens->type_name() + ", not an object");
  for (auto it = tokens->begin(); it != tokens->end(); ++it) {
    const json& v = it.value();
    // Both maps are in ascending byte order: each entry goes in at the end.
    if (v.is_string()) {
      cfg.Tokens.emplace_hint(cfg.Tokens.end(), it.key(), v.get<std::string>());
    } else if (v.is_null()) {
      cfg.Tokens.emplace_hint(cfg.Tokens.end(), it.key(), "");  // a null token is an empty one
    } else {
      return base::Error("token for " + base::Quote(it.key()) + " is " + v.type_name() + ", not a string");
    }
  }
  return cfg;
}

// Far beyond any real configuration (100,000 domains take a few MiB); a larger file is a
// mistake, and reading it whole would hold all of it in memory before every command.
constexpr size_t kMaxConfigBytes = 16 << 20;

base::Result<std::string> readWholeFile(const std::string& path, bool* missing) {
  *missing = false;
  // A file that another user could have written is not read: it could hand us their token
  // to upload with, or point our next save at a file of theirs.
  TRY_ASSIGN(const std::string target, base::TrustedPath(path));
  int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) {
      *missing = true;
      return std::string();
    }
    return base::ErrnoError("open " + target, errno);
  }
  base::Result<std::string> data = base::ReadAll(fd, target, kMaxConfigBytes);
  ::close(fd);
  if (!data && data.error().Is(base::ErrTooLarge())) return base::Error("file is larger than 16 MiB");
  return data;
}

std::string stagedPrefix(const std::string& target) { return "." + base::BaseName(target) + ".tmp-"; }

// Removes the staged copies of `target` that a killed save left behind: our own regular
// files named by the staging pattern, nothing else.
void removeStagedLeftovers(const std::string& target) {
  const std::string dir = base::DirName(target);
  const std::string prefix = stagedPrefix(target);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (const struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!base::HasPrefix(name, prefix) || name.size() == prefix.size()) continue;
    const std::string_view tail = name.substr(prefix.size());
    if (!std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    stale.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : stale) {
    const std::string p = base::JoinPath(dir, name);
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) (void)::unlink(p.c_str());
  }
}

// Owner-only whatever the umask: the folder holds access tokens.
base::Result<void> createFolder(const std::string& dir) {
  if (auto r = base::MkdirAll(dir, 0700, true); !r) return r.error().Wrap("failed to create config directory " + dir);
  return base::Ok();
}

}  // namespace

base::Result<void> ReplaceFileAtomically(const std::string& path, std::string_view data, mode_t newMode) {
  // Links are followed so that a configuration kept elsewhere (among dotfiles) stays where
  // it is kept and the link stays a link; but only through what no other user can change.
  TRY_ASSIGN(const std::string target, base::TrustedPath(path));
  struct stat st;
  bool exists = ::lstat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return base::ErrnoError("open " + target, EISDIR);
  // Renaming over a device or a pipe would replace the node itself.
  if (exists && !S_ISREG(st.st_mode)) return base::Error(target + " is not a regular file");
  const mode_t mode = exists ? (st.st_mode & 07777) : newMode;

  TRY_ASSIGN(base::StagedFile file, base::StagedFile::Create(base::DirName(target), stagedPrefix(target), mode));
  // The file keeps its owner and group where we may give them (root saving a file of its own
  // whose group is another). Best effort.
  if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    if (::fchown(file.Fd(), st.st_uid, st.st_gid) != 0) { /* keep our own ownership */ }
  }
  TRY(file.Write(data));
  return file.Commit(target);
}

std::string EncodeConfig(const configManager& cfg) {
  if (cfg.Tokens.empty()) return "{\n  \"tokens\": {}\n}";
  std::string out = "{\n  \"tokens\": {\n";
  bool first = true;
  for (const auto& [key, token] : cfg.Tokens) {  // std::map: ascending byte order
    if (!first) out += ",\n";
    first = false;
    out += "    " + base::JsonString(key, base::JsonEscapes::Html) + ": " + base::JsonString(token, base::JsonEscapes::Html);
  }
  return out + "\n  }\n}";
}

std::string configManager::GetToken(const std::string& key) const {
  auto it = Tokens.find(key);
  return it == Tokens.end() ? std::string() : it->second;
}

void configManager::SetToken(const std::string& key, const std::string& token) { Tokens[key] = token; }

bool configManager::DeleteToken(const std::string& key) { return Tokens.erase(key) > 0; }

std::vector<std::string> configManager::Domains() const {
  std::vector<std::string> keys;
  for (const auto& kv : Tokens) keys.push_back(kv.first);
  return keys;
}

base::Result<void> configManager::WriteConfig(const std::string& path) const {
  const std::string data = EncodeConfig(*this);
  const std::string dir = base::DirName(path);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) TRY(createFolder(dir));
  if (auto r = ReplaceFileAtomically(path, data, 0600); !r) return r.error().Wrap("failed to write config file " + path);
  return base::Ok();
}

base::Result<configManager> LoadConfig(const std::string& path) {
  bool missing = false;
  auto data = readWholeFile(path, &missing);
  if (!data) return data.error().Wrap("failed to read config file " + path);
  if (missing || data->empty()) return configManager{};
  auto cfg = decodeConfig(*data);
  if (!cfg) return cfg.error().Wrap("failed to unmarshal config data from " + path);
  return cfg;
}

std::string cleanDomainKey(const std::string& domain) {
  std::string dotted = domain;
  std::replace(dotted.begin(), dotted.end(), '.', '_');
  std::string out;
  out.reserve(dotted.size());
  const bool ascii = std::all_of(dotted.begin(), dotted.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    out = base::ToLowerASCII(dotted);
  } else {
    for (size_t i = 0; i < dotted.size();) {
      char32_t r;
      size_t n = base::DecodeRune(dotted, i, &r);
      if (n == 0) {
        base::AppendRune(out, kReplacement);
        ++i;
        continue;
      }
      base::AppendRune(out, toLower(r));
      i += n;
    }
  }
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

base::Result<std::string> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    if (xdg[0] != '/') return base::Error("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(home) + "/.config";
}

base::Result<configManager> UpdateConfig(const std::string& path, const std::function<bool(configManager&)>& change) {
  const std::string writeFailed = "failed to write config file " + path;
  // Refused before anything is created beside it, the lock file included.
  if (auto trusted = base::TrustedPath(path); !trusted) return trusted.error().Wrap(writeFailed);
  // The lock file lives beside the configuration, so the folder must exist first; it is
  // created as WriteConfig would create it, but only when there is something to save (a
  // logout with nothing stored creates nothing).
  const std::string dir = base::DirName(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    configManager none;
    if (!change(none)) return none;
    TRY(createFolder(dir));
  }
  // Said with the prefix of every other failure to save, scripts match it.
  auto lockFailed = [&writeFailed](const base::Error& e) { return e.Wrap("cannot lock it").Wrap(writeFailed); };
  base::Result<base::LockFile> lock = base::LockFile::Open(path + ".lock");
  if (!lock) return lockFailed(lock.error());
  if (auto r = lock->Lock(); !r) return lockFailed(r.error());

  // Every save stages its file under this lock, so a staged file found now was left by a
  // save that was killed before its rename, and may hold a token that was since removed.
  base::Result<std::string> target = base::TrustedPath(path);
  if (!target) return target.error().Wrap(writeFailed);
  removeStagedLeftovers(*target);

  // What another login or logout saved while this one was prompting or verifying is kept:
  // only this command's own entry changes.
  TRY_ASSIGN(configManager cfg, LoadConfig(path));
  if (change(cfg)) TRY(cfg.WriteConfig(path));
  return cfg;
}

}  // namespace config
