#include "logtools/ascension_log_page.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "logtools/log_upload.h"
#include "tests/support/ascension_log_fixture.h"
#include "tests/support/json_compare.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/script_test_env.h"
#include "tests/support/state_test_env.h"

namespace quorvel {
namespace {

using testing::FakeReply;
using testing::kId40;

class AscensionLogPage : public testing::LogServiceTest {
 protected:
  std::string header() const {
    return "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the format and features "
           "are still being developed. Choosing a log uploads its parse, with the character's name and player id, to "
           "the log service at " +
           server_.baseUrl() + ".<table>\n";
  }
  void touch(const std::string& name) const { testing::writeBytes(env_.logPath(name), ""); }
  std::string page(const std::optional<std::string>& which, std::string& out) {
    return capturing(out, [&] { return custom_logs_page(which, "pw1"); });
  }
  std::string listPage() {
    std::string out;
    return page(std::nullopt, out);
  }
  void answerWithLogId() { server_.addReply(FakeReply{testing::httpReply(200, "OK", "logid: " + kId40), {}, true}); }
};

TEST_F(AscensionLogPage, EmptyDirectoryGivesTheBareTable) {
  EXPECT_EQ(listPage(), header() + "</table></body></html>");
  touch("notes.txt");
  touch("Bob-3Xascension-log.sqlite3");
  touch("Bob-3.ascension-log.sqlite3.gz");
  touch("Bob-.ascension-log.sqlite3");
  touch(".Bob-1.ascension-log.sqlite3.bz2.partial-Ab12cd");
  EXPECT_EQ(listPage(), header() + "</table></body></html>");
}

TEST_F(AscensionLogPage, RowsByNameThenNumberDescendingWithExactLinks) {
  for (const char* name : {"Zed-3.ascension-log.sqlite3", "Amy-10.ascension-log.sqlite3", "amy-2.ascension-log.sqlite3",
                           "Amy-9.ascension-log.sqlite3", "Amy-11.ascension-log.sqlite3.bz2",
                           "Bob-007.ascension-log.sqlite3", "Bob-Smith-12.ascension-log.sqlite3", "notes.txt"}) {
    touch(name);
  }
  const std::string expected =
      header() +
      "<tr><td>Amy</td><td><small><a href=\"custom-logs?which=Amy-11&pwd=pw1\">11</a></small>, "
      "<a href=\"custom-logs?which=Amy-10&pwd=pw1\">10</a>, <a "
      "href=\"custom-logs?which=Amy-9&pwd=pw1\">9</a></td></tr>\n"
      "<tr><td>Bob</td><td><a href=\"custom-logs?which=Bob-7&pwd=pw1\">7</a></td></tr>\n"
      "<tr><td>Bob-Smith</td><td><a href=\"custom-logs?which=Bob-Smith-12&pwd=pw1\">12</a></td></tr>\n"
      "<tr><td>Zed</td><td><a href=\"custom-logs?which=Zed-3&pwd=pw1\">3</a></td></tr>\n"
      "<tr><td>amy</td><td><a href=\"custom-logs?which=amy-2&pwd=pw1\">2</a></td></tr>\n"
      "</table></body></html>";
  EXPECT_EQ(listPage(), expected);
}

TEST_F(AscensionLogPage, LogInBothFormsIsListedTwice) {
  touch("Cat-5.ascension-log.sqlite3");
  touch("Cat-5.ascension-log.sqlite3.bz2");
  const std::string plain = "<a href=\"custom-logs?which=Cat-5&pwd=pw1\">5</a>";
  const std::string small = "<small>" + plain + "</small>";
  const std::string text = listPage();
  EXPECT_TRUE(text == header() + "<tr><td>Cat</td><td>" + plain + ", " + small + "</td></tr>\n</table></body></html>" ||
              text == header() + "<tr><td>Cat</td><td>" + small + ", " + plain + "</td></tr>\n</table></body></html>")
      << text;
}

// A name stored with escapes must come back unchanged through the browser's
// query decoding, so the link escapes its "%".
TEST_F(AscensionLogPage, EscapedNamesOnDiskKeepTheirLinksWorking) {
  testing::writeLogDb(env_.logPath("Bob%27s-2.ascension-log.sqlite3"), testing::standardRows());
  EXPECT_EQ(listPage(),
            header() +
                "<tr><td>Bob%27s</td><td><a href=\"custom-logs?which=Bob%2527s-2&pwd=pw1\">2</a></td></tr>\n"
                "</table></body></html>");
  answerWithLogId();
  std::string out;
  page(std::string("Bob%27s-2"), out);
  EXPECT_NE(out.find("processing " + env_.logPath("Bob%27s-2.ascension-log.sqlite3") + "\n"), std::string::npos);
  EXPECT_TRUE(env_.workFileExists("parsed-log-Bob%27s-2.html"));
}

TEST_F(AscensionLogPage, WhichMustNameAListedLog) {
  testing::writeLogDb(env_.logPath("Amy-10.ascension-log.sqlite3"), testing::standardRows());
  // A real log outside the list that a path-built key would reach.
  std::filesystem::create_directories(env_.data_dir + "logs/other");
  testing::writeLogDb(env_.data_dir + "logs/other/Eve-1.ascension-log.sqlite3", testing::standardRows());
  for (const char* which :
       {"../other/Eve-1", "Nobody-1", "Amy-010", "Amy-10/", "Amy-10.ascension-log.sqlite3", "", "Amy", "/Amy-10"}) {
    std::string out;
    EXPECT_THROW(page(std::string(which), out), InternalError) << which;
    EXPECT_EQ(out, "") << which;
  }
  EXPECT_FALSE(env_.workFileExists("cache/files/temp-logparse-file.sqlite3"));
  EXPECT_EQ(server_.connectionCount(), 0u);
  for (const auto& entry : std::filesystem::directory_iterator(env_.work_dir)) {
    EXPECT_EQ(entry.path().filename().string().rfind("parsed-log-", 0), std::string::npos) << entry.path();
  }
}

TEST_F(AscensionLogPage, ChoosingALogParsesUploadsAndKeepsTheResult) {
  const std::string path = env_.logPath("Bob-12.ascension-log.sqlite3");
  testing::writeLogDb(path, testing::standardRows());
  answerWithLogId();
  std::string out;
  const std::string text = page(std::string("Bob-12"), out);
  const std::string link = server_.baseUrl() + "/kol/viewlog?logid=" + kId40;
  EXPECT_EQ(text, "<html><body><p>Log ID: " + kId40 + "</p><p>Log parse link: <a href=\"" + link + "\">" + link +
                      "</a></p></body></html>");
  EXPECT_EQ(env_.readWorkFile("parsed-log-Bob-12.html"), text);
  const std::string json = env_.readWorkFile("parsed-log-Bob-12.json");
  EXPECT_EQ(testing::unorderedJson(json), testing::unorderedJson(testing::kFixtureParsedJson));
  EXPECT_EQ(out, "processing " + path + "\n  parsing log\njson length: " + std::to_string(json.size()) +
                     "\nJust (123,\"Bob\",12)\nret: logid: " + kId40 + "\nlog parsing done!\n");
  // The parse ran over the private copy; the log itself is unchanged.
  EXPECT_TRUE(env_.workFileExists("cache/files/temp-logparse-file.sqlite3"));
  EXPECT_TRUE(testing::pathExists(path));
}

TEST_F(AscensionLogPage, CompressedFormWinsAndNumbersAreNormalised) {
  testing::writeLogDb(env_.logPath("Bob-12.ascension-log.sqlite3"), {{"/main.php", std::nullopt, "/main.php", "",
                                                                      "{\"name\":\"Plain\",\"playerid\":\"1\","
                                                                      "\"ascensions\":\"11\",\"pwd\":\"x\"}"}});
  const std::string compressed_db = env_.root + "standard.sqlite3";
  testing::writeLogDb(compressed_db, testing::standardRows());
  testing::writeBytes(env_.logPath("Bob-007.ascension-log.sqlite3.bz2"),
                      testing::bzip2Bytes(testing::readBytes(compressed_db)));
  testing::writeBytes(env_.logPath("Bob-12.ascension-log.sqlite3.bz2"),
                      testing::bzip2Bytes(testing::readBytes(compressed_db)));
  answerWithLogId();
  answerWithLogId();
  std::string out;
  page(std::string("Bob-12"), out);
  EXPECT_EQ(out.rfind("processing compressed " + env_.logPath("Bob-12.ascension-log.sqlite3.bz2") + "\n", 0), 0u);
  EXPECT_EQ(*readStrictJson(env_.readWorkFile("parsed-log-Bob-12.json")).findFirst("character"), JsonValue("Bob"));

  page(std::string("Bob-7"), out);
  EXPECT_EQ(out.rfind("processing compressed " + env_.logPath("Bob-007.ascension-log.sqlite3.bz2") + "\n", 0), 0u);
  EXPECT_TRUE(env_.workFileExists("parsed-log-Bob-7.html"));
}

// A key stands for the file named exactly so; a file whose number has
// leading zeros is taken only when no such file is there, in either form.
TEST_F(AscensionLogPage, TheExactlyNamedFileWinsOverOneWithLeadingZeros) {
  const std::string db = env_.root + "standard.sqlite3";
  testing::writeLogDb(db, testing::standardRows());
  const std::string bz2 = testing::bzip2Bytes(testing::readBytes(db));
  const struct {
    std::vector<std::string> files;
    std::string chosen;
  } cases[] = {
      {{"Bob-007.ascension-log.sqlite3", "Bob-7.ascension-log.sqlite3"}, "Bob-7.ascension-log.sqlite3"},
      {{"Bob-7.ascension-log.sqlite3", "Bob-007.ascension-log.sqlite3"}, "Bob-7.ascension-log.sqlite3"},
      {{"Bob-007.ascension-log.sqlite3.bz2", "Bob-7.ascension-log.sqlite3.bz2"}, "Bob-7.ascension-log.sqlite3.bz2"},
      {{"Bob-007.ascension-log.sqlite3.bz2", "Bob-7.ascension-log.sqlite3"}, "Bob-7.ascension-log.sqlite3"},
      {{"Bob-007.ascension-log.sqlite3", "Bob-7.ascension-log.sqlite3.bz2"}, "Bob-7.ascension-log.sqlite3.bz2"},
      {{"Bob-7.ascension-log.sqlite3", "Bob-7.ascension-log.sqlite3.bz2", "Bob-007.ascension-log.sqlite3.bz2"},
       "Bob-7.ascension-log.sqlite3.bz2"},
      {{"Bob-007.ascension-log.sqlite3"}, "Bob-007.ascension-log.sqlite3"},
      {{"Bob-07.ascension-log.sqlite3", "Bob-007.ascension-log.sqlite3.bz2"}, "Bob-07.ascension-log.sqlite3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    for (const auto& entry : std::filesystem::directory_iterator(env_.log_dir)) std::filesystem::remove(entry.path());
    for (const std::string& file : c.files) {
      if (file.ends_with(".bz2")) {
        testing::writeBytes(env_.logPath(file), bz2);
      } else {
        testing::writeLogDb(env_.logPath(file), testing::standardRows());
      }
    }
    answerWithLogId();
    std::string out;
    page(std::string("Bob-7"), out);
    const std::string form = c.chosen.ends_with(".bz2") ? "processing compressed " : "processing ";
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), form + env_.logPath(c.chosen) + "\n");
  }
}

TEST_F(AscensionLogPage, FailureTextsAreResultsToo) {
  testing::writeLogDb(env_.logPath("Bob-12.ascension-log.sqlite3"), testing::standardRows());
  env_.writeWorkFile("scripts/parselog.lua", "return {}");
  std::string out;
  EXPECT_EQ(page(std::string("Bob-12"), out), kNoAscensionTurns);
  EXPECT_EQ(env_.readWorkFile("parsed-log-Bob-12.html"), kNoAscensionTurns);
  EXPECT_NE(out.find("log parsing done!\n"), std::string::npos);

  env_.writeWorkFile("scripts/parselog.lua", testing::kFixtureParselog);
  server_.addReply(FakeReply{testing::httpReply(200, "OK", "no id here"), {}, true});
  EXPECT_EQ(page(std::string("Bob-12"), out), kUploadFailed);
  EXPECT_EQ(env_.readWorkFile("parsed-log-Bob-12.html"), kUploadFailed);
  EXPECT_TRUE(env_.workFileExists("parsed-log-Bob-12.json"));
}

TEST_F(AscensionLogPage, DamagedCompressedLogFailsWithoutAResult) {
  testing::writeBytes(env_.logPath("Bob-3.ascension-log.sqlite3.bz2"), "BZh9 not really bzip2");
  std::string out;
  EXPECT_ANY_THROW(page(std::string("Bob-3"), out));
  EXPECT_EQ(out, "processing compressed " + env_.logPath("Bob-3.ascension-log.sqlite3.bz2") + "\n");
  EXPECT_FALSE(env_.workFileExists("parsed-log-Bob-3.html"));
}

TEST(LogEntries, NamesThatAreLogs) {
  const struct {
    const char* file;
    const char* key;  // empty: not a log
    bool compressed;
  } cases[] = {
      {"Bob-12.ascension-log.sqlite3", "Bob-12", false},
      {"Bob-12.ascension-log.sqlite3.bz2", "Bob-12", true},
      {"Bob-Smith-12.ascension-log.sqlite3", "Bob-Smith-12", false},
      {"Bob-007.ascension-log.sqlite3", "Bob-7", false},
      {"Bob-000.ascension-log.sqlite3", "Bob-0", false},
      {"Bob-123456789012345678901234567890.ascension-log.sqlite3", "Bob-123456789012345678901234567890", false},
      {"Bob-3Xascension-log.sqlite3", "", false},
      {"Bob-3.ascension-log.sqlite3.gz", "", false},
      {"Bob-3.ascension-logXsqlite3", "", false},
      {"-3.ascension-log.sqlite3", "", false},
      {"Bob-3.ascension-log.sqlite3.bz2.partial-abcdef", "", false},
  };
  for (const auto& c : cases) {
    const std::optional<LogEntry> entry = logEntryFor(c.file);
    if (std::string(c.key).empty()) {
      EXPECT_FALSE(entry.has_value()) << c.file;
    } else {
      ASSERT_TRUE(entry.has_value()) << c.file;
      EXPECT_EQ(entry->key(), c.key);
      EXPECT_EQ(entry->compressed, c.compressed) << c.file;
      EXPECT_EQ(entry->file_name, c.file);
    }
  }
}

}  // namespace
}  // namespace quorvel
