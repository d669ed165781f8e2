/*
 * Pins down the stored configuration from key to disk: how a domain folds to a key, how JSON
 * becomes Tokens, the exact bytes EncodeConfig produces, and how WriteConfig creates or replaces
 * the file. The last tests run App on top of that. Files live in a TempDir of each test's own, and
 * most error texts are compared whole, so a change of wording breaks tests. Umask and EnvGuard
 * change state of the whole process and put it back in their destructors, which also run when an
 * ASSERT returns early.
 */
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "cmd/app.h"
#include "support/tempdir.h"

namespace {

using testsupport::FileMode;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Returns the names in a folder, hidden ones included, so a leftover .config.json.tmp- file shows
// up. They are sorted because readdir promises no order. A folder that cannot be opened gives the
// same empty list as an empty folder.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Lower-cases the whole text, not only ASCII, and turns dots and dashes into underscores.
// Different spellings therefore share one key: My-Site.Example.org and my_site.example-org both
// become my_site_example_org and so share one token.
TEST(CleanDomainKey, FoldsCaseDotsAndDashes) {
  struct Case {
    // Some literals below are split in two because a hex escape takes every hex digit that
    // follows: written in one piece, the B after \xFF would become part of the escape.
    std::string in, want;
  } cases[] = {
      {"My-Site.Example.org", "my_site_example_org"},
      {"my_site.example-org", "my_site_example_org"},
      {"MY_SITE_EXAMPLE_ORG", "my_site_example_org"},
      {" Team.Archive ", " team_archive "},          // blanks stay
      {"\xC3\x84RGER.Example", "\xC3\xA4rger_example"},  // Ä -> ä
      {"\xCE\xA3IGMA-X", "\xCF\x83igma_x"},            // Σ -> σ
      {"\xE2\x84\xAA" "ELVIN", "kelvin"},              // the Kelvin sign lower-cases to k
      {"a\xFF" "B", "a\xEF\xBF\xBD" "b"},              // a stray byte becomes U+FFFD
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cmd::cleanDomainKey(c.in), c.want);
  }
}

// Only one member supplies the tokens and spellings are never merged: with Tokens, tokens and
// tOkEnS in one file, the result holds just b from the exact name. A null counts as empty at each
// level, for the document, the member and a single token.
TEST(LoadConfig, ReadsTokensByTheReadingRules) {
  using Tokens = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string content;
    Tokens want;
  } cases[] = {
      {"zero bytes", "", {}},
      {"plain", R"({"tokens":{"a_b":"t1","c":"t2"}})", {{"a_b", "t1"}, {"c", "t2"}}},
      {"member name in another case", R"({"TOKENS":{"a":"x"}})", {{"a", "x"}}},
      {"exact name preferred", R"({"Tokens":{"a":"x"},"tokens":{"b":"y"},"tOkEnS":{"c":"z"}})", {{"b", "y"}}},
      {"else the first spelling in the file", R"({"tOkEnS":{"c":"z"},"Tokens":{"a":"x"}})", {{"c", "z"}}},
      {"other members ignored", R"({"version":2,"tokens":{"a":"x"},"extra":[1,2]})", {{"a", "x"}}},
      {"tokens null", R"({"tokens":null})", {}},
      {"tokens missing", R"({"other":{}})", {}},
      {"document null", "null", {}},
      {"empty token kept", R"({"tokens":{"a":""}})", {{"a", ""}}},
      {"null token is empty", R"({"tokens":{"a":null}})", {{"a", ""}}},
      {"escapes", "{\"tokens\":{\"a\\u003c\":\"x\\u0026y\\n\"}}", {{"a<", "x&y\n"}}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "config.json", c.content);
    auto cfg = cmd::LoadConfig(dir / "config.json");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    EXPECT_EQ(cfg->Tokens, c.want);
  }
}

TEST(LoadConfig, FailsWithThePathAndACause) {
  TempDir dir;
  const std::string path = dir / "config.json";
  const std::string unmarshal = "failed to unmarshal config data from " + path + ": ";
  struct Case {
    std::string content, want;
  } cases[] = {
      {" \n\t", unmarshal + "parse error at line 2, column 2: syntax error while parsing value - unexpected end of "
                            "input; expected '[', '{', or a literal"},
      {"{\"tokens\":", unmarshal + "parse error at line 1, column 11: syntax error while parsing value - unexpected "
                                   "end of input; expected '[', '{', or a literal"},
      {R"({"tokens":{"a":5}})", unmarshal + "token for \"a\" is number, not a string"},
      {R"({"tokens":{"a":{"b":"c"}}})", unmarshal + "token for \"a\" is object, not a string"},
      {R"({"tokens":["a"]})", unmarshal + "\"tokens\" is array, not an object"},
      {R"({"tokens":"a"})", unmarshal + "\"tokens\" is string, not an object"},
      {R"(["tokens"])", unmarshal + "the configuration is array, not an object"},
      {R"({"tokens":{}} x)", unmarshal + "parse error at line 1, column 15: syntax error while parsing value - invalid "
                                         "literal; expected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(path, c.content);
    auto cfg = cmd::LoadConfig(path);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().text(), c.want);
  }

  // A folder can be opened for reading on Linux and only the read fails, which is why the message
  // says read and not open.
  ASSERT_EQ(mkdir((dir / "adir").c_str(), 0700), 0);
  auto cfg = cmd::LoadConfig(dir / "adir");
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().text(), "failed to read config file " + (dir / "adir") + ": read " + (dir / "adir") +
                                    ": Is a directory");
}

// Every command loads the file first: a huge one is refused rather than read whole, and a
// large real one (100,000 domains) still loads in one piece.
TEST(LoadConfig, SizeIsBounded) {
  TempDir dir;
  const std::string path = dir / "config.json";
  const std::string head = R"({"tokens":{"a":")", tail = "\"}}";
  // The limit is 16777216 bytes and a file of exactly that size still loads. head takes 16 bytes
  // and tail 3, so the token that fills the file up is 16777197 characters long.
  const size_t limit = 16 << 20;
  WriteFile(path, head + std::string(limit - head.size() - tail.size(), 'x') + tail);
  auto cfg = cmd::LoadConfig(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(cfg->GetToken("a").size(), limit - head.size() - tail.size());

  // One more character in the token makes the file one byte too large.
  WriteFile(path, head + std::string(limit - head.size() - tail.size() + 1, 'x') + tail);
  cfg = cmd::LoadConfig(path);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().text(), "failed to read config file " + path + ": file is larger than 16 MiB");
}

TEST(LoadConfig, HundredThousandDomainsRoundTrip) {
  TempDir dir;
  const std::string path = dir / "config.json";
  cmd::configManager many;
  for (int i = 0; i < 100000; ++i) many.SetToken("d" + std::to_string(i) + "_example_org", "tok" + std::to_string(i));
  ASSERT_TRUE(many.WriteConfig(path));
  auto cfg = cmd::LoadConfig(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(cfg->Tokens.size(), 100000u);
  EXPECT_EQ(cfg->GetToken("d99999_example_org"), "tok99999");
  // Encoding what was loaded has to give the file's own bytes again, so neither reading nor
  // writing may reorder or alter an entry.
  EXPECT_EQ(cmd::EncodeConfig(*cfg), ReadFile(path));
}

// The folder sub is missing as well as the file, and that still counts as an empty configuration
// rather than an error.
TEST(LoadConfig, AMissingFileIsEmptyAndCreatesNothing) {
  TempDir dir;
  auto cfg = cmd::LoadConfig(dir / "sub/config.json");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_TRUE(cfg->Tokens.empty());
  EXPECT_TRUE(listDir(dir.path()).empty());
}

TEST(WriteConfig, WritesTheLayoutByteForByte) {
  cmd::configManager cfg;
  // An empty map stays on one line as {}, and no newline follows the last brace.
  EXPECT_EQ(cmd::EncodeConfig(cfg), "{\n  \"tokens\": {}\n}");

  cfg.SetToken("b_site", "x<y>&z");
  cfg.SetToken("a_site", "q\"\\\t\x01\x7f");
  cfg.SetToken("\xC3\xA9t\xC3\xA9", "\xE2\x80\xA8" "bad\xFF");
  cfg.SetToken("B", "upper sorts first");
  EXPECT_EQ(cmd::EncodeConfig(cfg),
            "{\n"
            "  \"tokens\": {\n"
            "    \"B\": \"upper sorts first\",\n"
            "    \"a_site\": \"q\\\"\\\\\\t\\u0001\x7f\",\n"
            "    \"b_site\": \"x\\u003cy\\u003e\\u0026z\",\n"
            "    \"\xC3\xA9t\xC3\xA9\": \"\\u2028bad\\ufffd\"\n"
            "  }\n"
            "}");

  // What is written reads back the same (the stray byte aside, which cannot).
  cfg.SetToken("\xC3\xA9t\xC3\xA9", "\xE2\x80\xA8");
  TempDir dir;
  ASSERT_TRUE(cfg.WriteConfig(dir / "config.json").has_value());
  EXPECT_EQ(ReadFile(dir / "config.json"), cmd::EncodeConfig(cfg));
  auto back = cmd::LoadConfig(dir / "config.json");
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->Tokens, cfg.Tokens);
}

// Sets the umask for the life of the object.
struct Umask {
  // umask sets the new mask and returns the previous one, so this single call both applies and
  // saves.
  explicit Umask(mode_t m) : old(umask(m)) {}
  ~Umask() { umask(old); }
  mode_t old;
};

// The modes must come out exact under each mask. With 0277 a plain mkdir of 0700 yields 0500, a
// folder in which an ordinary user could not create the next one, and a file asked for as 0600
// would end up as 0400. With 0 nothing is stripped, so extra bits would show.
TEST(WriteConfig, CreatesPrivateFoldersAndFileWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    Umask um(mask);
    TempDir dir;
    // The temporary folder is itself made under the mask, and 0277 takes away the owner's write
    // permission. It gets that back here, together with a known mode to compare at the end.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    cmd::configManager cfg;
    cfg.SetToken("k", "v");
    auto r = cfg.WriteConfig(dir / "a/b/kelvane-cli/config.json");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(FileMode(dir / "a"), 0700);
    EXPECT_EQ(FileMode(dir / "a/b"), 0700);
    EXPECT_EQ(FileMode(dir / "a/b/kelvane-cli"), 0700);
    EXPECT_EQ(FileMode(dir / "a/b/kelvane-cli/config.json"), 0600);
    EXPECT_EQ(FileMode(dir.path()), 0755);  // a folder that was there is left alone
    EXPECT_EQ(listDir(dir / "a/b/kelvane-cli"), std::vector<std::string>{"config.json"});
  }
}

TEST(WriteConfig, KeepsTheModeOfAnExistingFile) {
  TempDir dir;
  WriteFile(dir / "config.json", "{}");
  ASSERT_EQ(chmod((dir / "config.json").c_str(), 0640), 0);
  cmd::configManager cfg;
  cfg.SetToken("k", "v");
  ASSERT_TRUE(cfg.WriteConfig(dir / "config.json").has_value());
  // 0640 differs from the 0600 of a new file, so it can only come from the file that was replaced.
  EXPECT_EQ(FileMode(dir / "config.json"), 0640);
  EXPECT_EQ(ReadFile(dir / "config.json"), cmd::EncodeConfig(cfg));
}

TEST(WriteConfig, ReplacesTheTargetOfASymlinkAndKeepsTheLink) {
  TempDir dir;
  WriteFile(dir / "real/config.json", "{\"tokens\":{}}");
  ASSERT_EQ(chmod((dir / "real/config.json").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir / "conf").c_str(), 0700), 0);
  // A relative target is resolved from the folder that holds the link, so from conf this leads to
  // real/config.json.
  ASSERT_EQ(symlink("../real/config.json", (dir / "conf/config.json").c_str()), 0);

  cmd::configManager cfg;
  cfg.SetToken("k", "v");
  ASSERT_TRUE(cfg.WriteConfig(dir / "conf/config.json").has_value());

  struct stat st;
  // lstat looks at the link itself. stat would follow it and report a regular file even with the
  // link intact.
  ASSERT_EQ(lstat((dir / "conf/config.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(dir / "real/config.json"), cmd::EncodeConfig(cfg));
  // Both folders are checked, since a temporary file could have been left beside the target or
  // beside the link.
  EXPECT_EQ(listDir(dir / "real"), std::vector<std::string>{"config.json"});
  EXPECT_EQ(listDir(dir / "conf"), std::vector<std::string>{"config.json"});
}

TEST(WriteConfig, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir / "config.json";
  const std::string old = "{\n  \"tokens\": {\n    \"keep\": \"me\"\n  }\n}";
  WriteFile(path, old);
  cmd::configManager cfg;
  cfg.SetToken("big", std::string(64 * 1024, 'x'));

  // A full disk, as far as this process can tell: files may not grow past 1 KiB.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with an error that WriteConfig can report.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit goes down. The hard limit keeps its value, so the process may raise the
  // soft one again afterwards.
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = cfg.WriteConfig(path);
  // The limit is lifted before any check, because a failing ASSERT would return with it still in
  // force and the test's own output may go to a file too.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(r.has_value());
  // rfind with position 0 tests for a prefix. The comparison stops at tmp- and leaves out the rest
  // of the temporary file's name.
  EXPECT_EQ(r.error().text().rfind("failed to write config file " + path + ": write " + dir.path() + "/.config.json.tmp-", 0), 0u)
      << r.error().text();
  EXPECT_NE(r.error().text().find(": File too large"), std::string::npos) << r.error().text();
  EXPECT_EQ(ReadFile(path), old);
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(WriteConfig, ReportsAFolderThatCannotBeCreated) {
  TempDir dir;
  // A dangling link where a folder is needed: the folder is missing, yet cannot be made.
  ASSERT_EQ(symlink("gone/away", (dir / "link").c_str()), 0);
  cmd::configManager cfg;
  auto r = cfg.WriteConfig(dir / "link/sub/config.json");
  ASSERT_FALSE(r.has_value());
  // The text names the folder that was wanted, link/sub, and then the mkdir that failed, which was
  // for link. mkdir reports File exists because the link itself occupies the name, even though it
  // leads nowhere.
  EXPECT_EQ(r.error().text(), "failed to create config directory " + (dir / "link/sub") + ": mkdir " + (dir / "link") +
                                  ": File exists");
}

// SetToken keeps the key as given, so B and b are two entries; folding a domain with
// cleanDomainKey is a separate step. GetToken returns an empty string both for an empty token and
// for an unknown key, and only DeleteToken tells the two apart.
TEST(ConfigManager, TokenOperations) {
  cmd::configManager cfg;
  cfg.SetToken("b", "1");
  cfg.SetToken("a", "");
  cfg.SetToken("B", "2");
  EXPECT_EQ(cfg.Domains(), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(cfg.GetToken("b"), "1");
  EXPECT_EQ(cfg.GetToken("zzz"), "");
  EXPECT_TRUE(cfg.DeleteToken("a"));  // an empty token counts as there
  EXPECT_FALSE(cfg.DeleteToken("a"));
  EXPECT_EQ(cfg.Domains(), (std::vector<std::string>{"B", "b"}));
}

// Sets or unsets environment variables for the life of the object.
class EnvGuard {
 public:
  void Set(const char* name, std::optional<std::string> value) {
    // Only the first Set of a name saves its value. A second one would otherwise record the test's
    // own value as the one to restore.
    if (!saved_.count(name)) {
      const char* v = std::getenv(name);
      // The value is copied because a later setenv or unsetenv may invalidate the pointer getenv
      // returned.
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    if (value) setenv(name, value->c_str(), 1); else unsetenv(name);
  }
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1); else unsetenv(k.c_str());
    }
  }

 private:
  // Holds each changed variable's value from before the first Set; std::nullopt means it was unset
  // and is to be unset again.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(LoadConfigFile, FindsTheFileAndStoresItsPath) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> xdg, home;
    std::string config;  // --config
    std::string wantPath, wantError;
  } cases[] = {
      {"xdg", dir / "xdg", dir / "home", "", dir / "xdg/kelvane-cli/config.json", ""},
      {"home", std::nullopt, dir / "home/", "", dir / "home/.config/kelvane-cli/config.json", ""},
      {"empty xdg", "", dir / "home", "", dir / "home/.config/kelvane-cli/config.json", ""},
      {"--config wins", "relative", std::nullopt, "my.json", "my.json", ""},
      {"relative xdg", "relative/dir", dir / "home", "", "",
       "failed to get user config directory: path in $XDG_CONFIG_HOME is relative"},
      {"nothing", std::nullopt, std::nullopt, "", "",
       "failed to get user config directory: neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each row, so the real environment is back before the next row changes it.
    EnvGuard env;
    env.Set("XDG_CONFIG_HOME", c.xdg);
    env.Set("HOME", c.home);
    cmd::App app;
    app.config = c.config;
    auto r = app.loadConfigFile();
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(app.config, c.wantPath);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.wantError);
    }
  }
  EXPECT_TRUE(listDir(dir.path()).empty());  // loading creates nothing

  WriteFile(dir / "c.json", R"({"tokens":{"team":"t"}})");
  cmd::App app;
  app.config = dir / "c.json";
  ASSERT_TRUE(app.loadConfigFile().has_value());
  EXPECT_EQ(app.cfg.GetToken("team"), "t");
}

// The rows with a blank domain also pass a flag, which shows that the domain is checked before any
// token is considered. A no-break space counts as blank too.
TEST(ResolveToken, FlagThenStoredTokenThenError) {
  struct Case {
    const char* name;
    std::string domain, flag, stored;  // stored under "team_archive"
    std::string wantToken, wantError;
  } cases[] = {
      {"flag wins", "team-archive", "from-flag", "stored", "from-flag", ""},
      {"stored under the key", "Team.Archive", "", "stored", "stored", ""},
      {"same key for _", "TEAM_ARCHIVE", "", "stored", "stored", ""},
      {"empty stored token", "team-archive", "", "", "",
       "no access token for team-archive. Run: kelvane-cli login --domain team-archive"},
      {"other domain", "Other.Site", "", "stored", "",
       "no access token for Other.Site. Run: kelvane-cli login --domain Other.Site"},
      {"blank domain", " \t ", "from-flag", "stored", "", "no domain given: pass -d/--domain"},
      {"no-break space only", "\xC2\xA0", "from-flag", "stored", "", "no domain given: pass -d/--domain"},
      {"no domain", "", "", "stored", "", "no domain given: pass -d/--domain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cmd::App app;
    app.domain = c.domain;
    app.token = c.flag;
    app.cfg.SetToken("team_archive", c.stored);
    auto r = app.resolveToken();
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(app.token, c.wantToken);
    } else {
      ASSERT_FALSE(r.has_value());
      // The message repeats the domain as typed, Other.Site and not other_site, so the suggested
      // command can be copied as it stands.
      EXPECT_EQ(r.error().text(), c.wantError);
    }
    EXPECT_EQ(app.domain, c.domain);  // the domain is used as typed
  }
}

}  // namespace
