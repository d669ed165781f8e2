/*
 * Checks how cmd::App settles its configuration and its access token. loadConfigFile leaves the
 * path it used in app.config and the stored tokens in app.cfg, and resolveToken leaves the token
 * to use in app.token. Both tests run a table of cases with a fresh App for each row, so no row
 * sees what an earlier one left, and an empty wantError marks a row that must succeed.
 */
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "cmd/app.h"
#include "support/scoped.h"
#include "support/tempdir.h"

namespace {

using testsupport::ListDir;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(LoadConfigFile, FindsTheFileAndStoresItsPath) {
  TempDir dir;
  struct Case {
    const char* name;
    // std::nullopt means the variable is unset, "" that it is set but empty. The table expects an
    // empty XDG_CONFIG_HOME to fall back to HOME, just as an unset one does.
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
    // The variables have to be in place before loadConfigFile looks at them.
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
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
  EXPECT_TRUE(ListDir(dir.path()).empty());  // loading creates nothing

  // The table compares only paths, so this part checks that the tokens in the file arrive in
  // app.cfg.
  WriteFile(dir / "c.json", R"({"tokens":{"team":"t"}})");
  cmd::App app;
  app.config = dir / "c.json";
  ASSERT_TRUE(app.loadConfigFile().has_value());
  EXPECT_EQ(app.cfg.GetToken("team"), "t");
}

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
    // Each row stores its token under the same folded key. Team.Archive folds to team_archive and
    // finds it, Other.Site folds to other_site and does not, and an empty stored token gives the
    // same error as none.
    app.cfg.SetToken("team_archive", c.stored);
    auto r = app.resolveToken();
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(app.token, c.wantToken);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.wantError);
    }
    EXPECT_EQ(app.domain, c.domain);  // the domain is used as typed
  }
}

}  // namespace
