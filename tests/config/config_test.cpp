/*
 * Checks how domain names become keys and how the token file is loaded, encoded, saved and
 * updated, working on real files in temporary folders. A typical test puts a file in place, makes
 * one call and compares the tokens, the error text or what is left on disk. EncodeConfig is the
 * yardstick for the bytes that WriteConfig stores, and its own layout is pinned against a literal.
 * The umask, the file size limit and the signal handling changed here belong to the whole process,
 * so these tests must not run on parallel threads of one process.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/tempdir.h"

namespace {

using testsupport::FileMode;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The first three rows are spellings of one domain that must share a key; if they did not, a token
// saved under one spelling would not be found under another.
TEST(CleanDomainKey, FoldsCaseDotsAndDashes) {
  // Some literals are split in two because a hex escape takes in all hex digits that follow:
  // without the split, the E of ELVIN or the B after \xFF would become part of the escape.
  struct Case {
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
    EXPECT_EQ(config::cleanDomainKey(c.in), c.want);
  }
}

// Absent or null "tokens" mean an empty configuration, while a null token keeps its key with an
// empty value. In the row on the first spelling, "Tokens" would win if the members were sorted,
// since T comes before t in ASCII; expecting "c" proves that the order in the file counts.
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
    auto cfg = config::LoadConfig(dir / "config.json");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    EXPECT_EQ(cfg->Tokens, c.want);
  }
}

// The whole text is compared, including the JSON library's own wording, so a library release that
// rewords its messages shows up here. A file of blanks is an error, unlike one of zero bytes.
TEST(LoadConfig, FailsWithThePathAndACause) {
  TempDir dir;
  const std::string path = dir / "config.json";
  const std::string unmarshal = "failed to unmarshal config data from " + path + ": ";
  // Columns count from 1 and point at the offending character, or just past the end: {"tokens":
  // has 10 characters, so its end is reported at column 11, and the stray x after the 13
  // characters of {"tokens":{}} and a blank is at column 15.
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
    auto cfg = config::LoadConfig(path);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().text(), c.want);
  }

  // A folder can be opened for reading and fails only at the first read, hence "read" in the
  // expected message.
  ASSERT_EQ(mkdir((dir / "adir").c_str(), 0700), 0);
  auto cfg = config::LoadConfig(dir / "adir");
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
  // The limit applies to the whole file, not to the token: 16 << 20 is 16777216 bytes, head and
  // tail take 16 and 3, which leaves a token of 16777197.
  const size_t limit = 16 << 20;
  WriteFile(path, head + std::string(limit - head.size() - tail.size(), 'x') + tail);
  auto cfg = config::LoadConfig(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(cfg->GetToken("a").size(), limit - head.size() - tail.size());

  // One byte more must be refused, which together with the file above pins the limit as inclusive.
  WriteFile(path, head + std::string(limit - head.size() - tail.size() + 1, 'x') + tail);
  cfg = config::LoadConfig(path);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().text(), "failed to read config file " + path + ": file is larger than 16 MiB");
}

TEST(LoadConfig, HundredThousandDomainsRoundTrip) {
  TempDir dir;
  const std::string path = dir / "config.json";
  config::configManager many;
  // An entry takes at most 38 bytes in the file, so the whole is below 4 MB and well within the
  // size limit.
  for (int i = 0; i < 100000; ++i) many.SetToken("d" + std::to_string(i) + "_example_org", "tok" + std::to_string(i));
  ASSERT_TRUE(many.WriteConfig(path));
  auto cfg = config::LoadConfig(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(cfg->Tokens.size(), 100000u);
  EXPECT_EQ(cfg->GetToken("d99999_example_org"), "tok99999");
  // Comparing the encoded bytes covers all the entries, where the lookup above samples just one.
  EXPECT_EQ(config::EncodeConfig(*cfg), ReadFile(path));
}

TEST(LoadConfig, AMissingFileIsEmptyAndCreatesNothing) {
  TempDir dir;
  // The folder is missing as well as the file, and loading must make neither.
  auto cfg = config::LoadConfig(dir / "sub/config.json");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_TRUE(cfg->Tokens.empty());
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

// Keys are sorted by byte value, so "B" (0x42) precedes "a_site" (0x61) and the key starting with
// 0xC3 comes last. Control characters below 0x20, <, >, & and U+2028 are escaped, whereas 0x7f and
// é are written raw. There is no line end after the last brace.
TEST(WriteConfig, WritesTheLayoutByteForByte) {
  config::configManager cfg;
  EXPECT_EQ(config::EncodeConfig(cfg), "{\n  \"tokens\": {}\n}");

  cfg.SetToken("b_site", "x<y>&z");
  cfg.SetToken("a_site", "q\"\\\t\x01\x7f");
  cfg.SetToken("\xC3\xA9t\xC3\xA9", "\xE2\x80\xA8" "bad\xFF");
  cfg.SetToken("B", "upper sorts first");
  EXPECT_EQ(config::EncodeConfig(cfg),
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
  EXPECT_EQ(ReadFile(dir / "config.json"), config::EncodeConfig(cfg));
  auto back = config::LoadConfig(dir / "config.json");
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->Tokens, cfg.Tokens);
}

// Modes have to be set explicitly, not left to mkdir and open: under mask 0277 a folder asked for
// as 0700 would come out as 0500, and an ordinary user could not create the next level in it.
TEST(WriteConfig, CreatesPrivateFoldersAndFileWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    testsupport::UmaskGuard um(mask);
    TempDir dir;
    // Gives the existing folder a known mode whatever the mask, both so that its owner can create
    // in it and so that the check below has a value to compare with.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    config::configManager cfg;
    cfg.SetToken("k", "v");
    auto r = cfg.WriteConfig(dir / "a/b/kelvane-cli/config.json");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(FileMode(dir / "a"), 0700);
    EXPECT_EQ(FileMode(dir / "a/b"), 0700);
    EXPECT_EQ(FileMode(dir / "a/b/kelvane-cli"), 0700);
    EXPECT_EQ(FileMode(dir / "a/b/kelvane-cli/config.json"), 0600);
    EXPECT_EQ(FileMode(dir.path()), 0755);  // a folder that was there is left alone
    EXPECT_EQ(ListDir(dir / "a/b/kelvane-cli"), std::vector<std::string>{"config.json"});
  }
}

// Saving puts a new file in the old one's place, so the mode must be carried over; 0640 differs
// from the 0600 of a fresh file and would expose a lost mode.
TEST(WriteConfig, KeepsTheModeOfAnExistingFile) {
  TempDir dir;
  WriteFile(dir / "config.json", "{}");
  ASSERT_EQ(chmod((dir / "config.json").c_str(), 0640), 0);
  config::configManager cfg;
  cfg.SetToken("k", "v");
  ASSERT_TRUE(cfg.WriteConfig(dir / "config.json").has_value());
  EXPECT_EQ(FileMode(dir / "config.json"), 0640);
  EXPECT_EQ(ReadFile(dir / "config.json"), config::EncodeConfig(cfg));
}

TEST(WriteConfig, ReplacesTheTargetOfASymlinkAndKeepsTheLink) {
  TempDir dir;
  WriteFile(dir / "real/config.json", "{\"tokens\":{}}");
  ASSERT_EQ(chmod((dir / "real/config.json").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir / "conf").c_str(), 0700), 0);
  // A relative target is resolved from the folder that holds the link, so ../real starts at conf
  // and not at the working directory.
  ASSERT_EQ(symlink("../real/config.json", (dir / "conf/config.json").c_str()), 0);

  config::configManager cfg;
  cfg.SetToken("k", "v");
  ASSERT_TRUE(cfg.WriteConfig(dir / "conf/config.json").has_value());

  struct stat st;
  // lstat looks at the link itself; stat would follow it and could not tell a kept link from a
  // regular file put in its place.
  ASSERT_EQ(lstat((dir / "conf/config.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(dir / "real/config.json"), config::EncodeConfig(cfg));
  EXPECT_EQ(ListDir(dir / "real"), std::vector<std::string>{"config.json"});
  EXPECT_EQ(ListDir(dir / "conf"), std::vector<std::string>{"config.json"});
}

TEST(WriteConfig, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir / "config.json";
  const std::string old = "{\n  \"tokens\": {\n    \"keep\": \"me\"\n  }\n}";
  WriteFile(path, old);
  config::configManager cfg;
  // 64 KiB against a limit of 1 KiB, so the write is certain to fail after the temporary file has
  // been created.
  cfg.SetToken("big", std::string(64 * 1024, 'x'));

  // A full disk, as far as this process can tell: files may not grow past 1 KiB.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process; ignored, it lets the write fail with EFBIG, the "File too
  // large" expected below.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered: a process without privileges can raise that again, but not a
  // lowered hard limit.
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = cfg.WriteConfig(path);
  // Limit and handler are put back before the result is checked, because a failing ASSERT leaves
  // the test at once and would pass them on to later tests.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(r.has_value());
  // rfind with position 0 asks whether the text starts this way; the rest of the temporary name
  // varies. The temporary file lies beside the target, where a rename stays within one file
  // system.
  EXPECT_EQ(r.error().text().rfind("failed to write config file " + path + ": write " + dir.path() + "/.config.json.tmp-", 0), 0u)
      << r.error().text();
  EXPECT_NE(r.error().text().find(": File too large"), std::string::npos) << r.error().text();
  EXPECT_EQ(ReadFile(path), old);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(WriteConfig, ReportsAFolderThatCannotBeCreated) {
  TempDir dir;
  // A dangling link where a folder is needed: the folder is missing, yet cannot be made.
  ASSERT_EQ(symlink("gone/away", (dir / "link").c_str()), 0);
  config::configManager cfg;
  auto r = cfg.WriteConfig(dir / "link/sub/config.json");
  ASSERT_FALSE(r.has_value());
  // mkdir does not follow a dangling link but finds its name taken, hence "File exists". The
  // message names both the folder that was wanted and the level at which creation stopped.
  EXPECT_EQ(r.error().text(), "failed to create config directory " + (dir / "link/sub") + ": mkdir " + (dir / "link") +
                                  ": File exists");
}

// GetToken answers "" for an unknown domain and for a stored empty token alike; Domains and
// DeleteToken do tell the two apart.
TEST(ConfigManager, TokenOperations) {
  config::configManager cfg;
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

// Login and logout re-read the file under its lock: what another run saved meanwhile stays,
// and a change with nothing to save creates nothing at all.
TEST(UpdateConfig, KeepsWhatOthersSavedAndCreatesNothingForNoChange) {
  TempDir dir;
  const std::string path = dir / "sub/config.json";
  // The callback's result says whether there is something to save: DeleteToken finds no "gone" and
  // returns false, so not even the folder sub or a lock file may appear.
  auto none = config::UpdateConfig(path, [](config::configManager& cfg) { return cfg.DeleteToken("gone"); });
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_TRUE(ListDir(dir.path()).empty());

  // Stands in for another run's save; the callback must be given this content, or writing "mine"
  // would wipe out "other".
  WriteFile(path, R"({"tokens":{"other":"saved-meanwhile"}})");
  auto saved = config::UpdateConfig(path, [](config::configManager& cfg) {
    cfg.SetToken("mine", "t");
    return true;
  });
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(saved->Tokens, (std::map<std::string, std::string>{{"mine", "t"}, {"other", "saved-meanwhile"}}));
  EXPECT_EQ(ReadFile(path), config::EncodeConfig(*saved));
  // The lock file stays after the update, so its presence does not mean that somebody holds the
  // lock.
  EXPECT_EQ(ListDir(dir / "sub"), (std::vector<std::string>{"config.json", "config.json.lock"}));
  EXPECT_EQ(FileMode(dir / "sub/config.json.lock"), 0600);
}

// A folder that others may write could have the file swapped under us: nothing is read,
// created or saved there, not even the lock file.
TEST(UpdateConfig, RefusesAFolderOthersCanWriteAndCreatesNothing) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "open").c_str(), 0700), 0);
  // mkdir's mode is cut by the umask, for example 0777 to 0755 under 022, which would not be a
  // folder others can write; chmod is not affected.
  ASSERT_EQ(chmod((dir / "open").c_str(), 0777), 0);
  const std::string path = dir / "open/config.json";
  auto r = config::UpdateConfig(path, [](config::configManager& cfg) {
    cfg.SetToken("k", "secret-token");
    return true;
  });
  ASSERT_FALSE(r.has_value());
  // The owner depends on who runs the tests, so the message is compared up to "owned by " and
  // again from the mode onwards.
  EXPECT_EQ(r.error().text().rfind("failed to write config file " + path + ": refusing folder " + (dir / "open") +
                                       ": owned by ",
                                   0),
            0u)
      << r.error().text();
  EXPECT_NE(r.error().text().find(", mode 0777; it must be yours or root's and writable by no one else"),
            std::string::npos);
  EXPECT_TRUE(ListDir(dir / "open").empty());
}

}  // namespace
