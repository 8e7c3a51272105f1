/*
 * Checks how download addresses are put together from built-in defaults or from environment
 * variables that replace them. The settings are process-wide, so each test leaves them unset for
 * the next one. The defaults are checked by scheme and path ending, the replaced ones by their
 * full text.
 */
#include "gamedata/data_sources.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace quorvel {
namespace {

class DataSources : public ::testing::Test {
 protected:
  void TearDown() override {
    // A setting added to the tests belongs in this list too, or its value leaks into the tests
    // that run later.
    for (const DataSourceSetting* s : {&kDataSourceUrl, &kDataMirrorUrl, &kUserscriptSiteUrl, &kFaxbotSiteUrl,
                                       &kSemirareSourceUrl, &kLatestVersionUrl}) {
      ::unsetenv(s->name);
    }
  }
};

TEST_F(DataSources, DefaultsUseHttpsAndTheFixedPaths) {
  for (const DataSourceSetting* s :
       {&kDataSourceUrl, &kDataMirrorUrl, &kUserscriptSiteUrl, &kFaxbotSiteUrl, &kSemirareSourceUrl, &kLatestVersionUrl}) {
    EXPECT_EQ(std::string(s->default_value).rfind("https://", 0), 0u) << s->name;
  }
  EXPECT_TRUE(mirrorUrl("x.txt").ends_with("/quorvel/files/data-mirror/x.txt"));
  EXPECT_TRUE(latestVersionUrl().ends_with("/quorvel/latest-version"));
  EXPECT_TRUE(faxbotListUrl().ends_with("/faxbot/faxbot.xml"));
  EXPECT_TRUE(userscriptUrl("67792").ends_with("/scripts/source/67792.user.js"));
}

TEST_F(DataSources, SettingsReplaceTheDefaults) {
  ::setenv("QUORVEL_DATA_SOURCE_URL", "http://h/data", 1);
  ::setenv("QUORVEL_DATA_MIRROR_URL", "http://m/mirror/", 1);
  ::setenv("QUORVEL_USERSCRIPT_SITE_URL", "http://u/", 1);
  ::setenv("QUORVEL_FAXBOT_SITE_URL", "http://f", 1);
  ::setenv("QUORVEL_SEMIRARE_SOURCE_URL", "http://s/a/b/Table.java?raw=1", 1);
  EXPECT_EQ(dataDirectoryUrl("itemdescs.txt"), "http://h/data/itemdescs.txt");
  EXPECT_EQ(mirrorUrl("itemdescs.txt"), "http://m/mirror/itemdescs.txt");
  EXPECT_EQ(userscriptUrl("68727"), "http://u/scripts/source/68727.user.js");
  EXPECT_EQ(faxbotListUrl(), "http://f/faxbot/faxbot.xml");
  EXPECT_EQ(semirareSourceUrl(), "http://s/a/b/Table.java?raw=1");
  // The mirror name is the last path segment of the source address without its query:
  // Table.java?raw=1 gives Table.java.
  EXPECT_EQ(semirareMirrorUrl(), "http://m/mirror/Table.java");
}

}  // namespace
}  // namespace quorvel
