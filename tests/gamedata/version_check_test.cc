/*
 * Checks how a version text is cleaned and judged, and that a fetch asks the mirror anew. An
 * unusable text becomes "?", while a failed download throws InternalError.
 */
#include "gamedata/version_check.h"

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "tests/support/fake_data_sources.h"

namespace quorvel {
namespace {

TEST(VersionCheck, CurrentVersionIsTheProgramsOwn) { EXPECT_EQ(get_current_version(), "3.0-rc6-beta"); }

TEST(VersionCheck, AcceptsOnlyPlausibleVersionTexts) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // White space is dropped even inside the text, and a lone 0xa0 byte goes with it; 100 characters
  // pass, 101 do not. The last text needs an explicit length, because a plain literal would end at
  // its NUL.
  const Case cases[] = {
      {"3.1\n", "3.1"},
      {" \t3.1-beta\r\n", "3.1-beta"},
      {"3. 1", "3.1"},
      {"3.1\xa0\v\f", "3.1"},
      {std::string(100, '7'), std::string(100, '7')},
      {std::string(101, '7'), "?"},
      {"3_1", "?"},
      {"<html><body>Not found</body></html>", "?"},
      {"", "?"},
      {" \n", "?"},
      {"3.1\xc3\xa9", "?"},
      {std::string("3.1\0", 4), "?"},
  };
  for (const Case& c : cases) EXPECT_EQ(check_latest_version(c.text), c.expected) << c.text;
}

TEST(VersionCheck, FetchesTheLatestVersionEveryTime) {
  testing::FakeDataSources sources;
  sources.answerMirrorPath("/quorvel/latest-version", testing::SourceAnswer::ok("3.2\n"));
  EXPECT_EQ(fetch_latest_version(), "3.2");
  sources.answerMirrorPath("/quorvel/latest-version", testing::SourceAnswer::ok("<html>"));
  EXPECT_EQ(fetch_latest_version(), "?");
  EXPECT_EQ(sources.mirrorRequests().size(), 2u);
}

TEST(VersionCheck, AFailedDownloadIsThrown) {
  testing::FakeDataSources sources;
  // The page body would pass as a version, so the throw must come from the 404 status.
  sources.answerMirrorPath("/quorvel/latest-version", testing::SourceAnswer::status_page(404, "3.2"));
  EXPECT_THROW(fetch_latest_version(), InternalError);
}

}  // namespace
}  // namespace quorvel
