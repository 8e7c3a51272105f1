/*
 * Checks the upload of a parsed log from end to end: the parser script runs over the log copy, its
 * JSON is written to a file, and the gzipped JSON is posted as a form together with the log info.
 * A fake server stands in for the log service. Its replies are queued before the upload, and the
 * requests it recorded are examined afterwards. The service address, the timeout and the CA file
 * come from environment variables, which outlive a test unless they are cleared.
 */
#include "logtools/log_upload.h"
#include "base/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "base/exceptions.h"
#include "tests/support/ascension_log_fixture.h"
#include "tests/support/json_compare.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/script_test_env.h"
#include "tests/support/state_test_env.h"
#include "tests/support/test_tls.h"

namespace quorvel {
namespace {

using testing::FakeHttpServer;
using testing::FakeReply;
using testing::kId40;

// Builds the page that a successful upload returns, with the link used both as target and as text.
// The base must not end in a slash, because the path added here starts with one.
std::string expectedPage(const std::string& base, const std::string& id) {
  const std::string link = base + "/kol/viewlog?logid=" + id;
  return "<html><body><p>Log ID: " + id + "</p><p>Log parse link: <a href=\"" + link + "\">" + link +
         "</a></p></body></html>";
}

TEST(Gzip, OneGzipStreamThatGivesTheBytesBack) {
  std::string all_bytes;
  for (int c = 0; c < 256; ++c) all_bytes += static_cast<char>(c);
  // The inputs are an empty text, each byte value once, and a long run that shrinks far below its
  // size. Zero bytes and output much larger than the packed input are covered that way.
  for (const std::string& bytes : {std::string(), all_bytes, std::string(300000, 'a') + all_bytes}) {
    const std::string packed = gzip(bytes);
    // A gzip stream has at least a 10-byte header and an 8-byte trailer.
    ASSERT_GE(packed.size(), 18u);
    // The two magic bytes, then 8 for the deflate method.
    EXPECT_EQ(packed.substr(0, 3), "\x1f\x8b\x08");
    EXPECT_EQ(testing::gunzipBytes(packed), bytes);
  }
}

class LogUpload : public testing::LogServiceTest {
 protected:
  void SetUp() override {
    LogServiceTest::SetUp();
    // The database is written straight to the place where copies for parsing go, so no copy step
    // is needed before an upload.
    db_path_ = env_.work_dir + "cache/files/temp-logparse-file.sqlite3";
    testing::writeLogDb(db_path_, testing::standardRows());
  }
  // Only some tests set these variables. Clearing them here keeps them from later tests in the
  // same process, even when a failed assertion ends a test early.
  void TearDown() override {
    LogServiceTest::TearDown();
    ::unsetenv("QUORVEL_FETCH_TIMEOUT");
    ::unsetenv("QUORVEL_CA_FILE");
  }

  // The log name passed here only names the JSON file, parsed-log-Bob-12.json. The character and
  // ascension that are sent come from the script's set_log_info.
  std::string upload(std::string& out) {
    return capturing(out, [&] { return upload_ascension_log(db_path_, "Bob-12"); });
  }

  std::string db_path_;
};

TEST_F(LogUpload, PostsTheSixFieldsAndShowsTheLogId) {
  // The id stands on the second line, so it must be found anywhere in the reply and not just at
  // its start.
  const std::string reply = "stored\nlogid: " + kId40 + "\n";
  server_.addReply(FakeReply{testing::httpReply(200, "OK", reply), {}, true});
  std::string out;
  EXPECT_EQ(upload(out), expectedPage(server_.baseUrl(), kId40));

  const std::string json = env_.readWorkFile("parsed-log-Bob-12.json");
  EXPECT_EQ(testing::unorderedJson(json), testing::unorderedJson(testing::kFixtureParsedJson));
  // The order is fixed: the parse's length line, the log info, then the reply as received.
  EXPECT_EQ(out, "json length: " + std::to_string(json.size()) + "\nJust (123,\"Bob\",12)\nret: " + reply + "\n");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line, "POST /quorvel/ascension-log HTTP/1.1");
  EXPECT_NE(requests[0].head.find("User-Agent: " + userAgent() + "\r\n"), std::string::npos);
  EXPECT_NE(requests[0].head.find("Content-Type: application/x-www-form-urlencoded"), std::string::npos);
  EXPECT_EQ(requests[0].head.find("Cookie"), std::string::npos);
  const Params fields = testing::decodeForm(requests[0].body);
  ASSERT_EQ(fields.size(), 6u);
  // The fields are checked by position, so their order in the body counts as well as their values.
  EXPECT_EQ(fields[0], (std::pair<std::string, std::string>("action", "store")));
  EXPECT_EQ(fields[1], (std::pair<std::string, std::string>("playerid", "123")));
  // Only the MD5 of the key leaves the machine, not the key itself.
  EXPECT_EQ(fields[2], (std::pair<std::string, std::string>("secretkey", md5Hex("cafe"))));
  EXPECT_EQ(fields[3], (std::pair<std::string, std::string>("charactername", "Bob")));
  EXPECT_EQ(fields[4], (std::pair<std::string, std::string>("ascensionnumber", "12")));
  EXPECT_EQ(fields[5].first, "gzippedjsonlog");
  // This comparison is exact: the service gets the same bytes that were written to the file.
  EXPECT_EQ(testing::gunzipBytes(fields[5].second), json);
}

TEST_F(LogUpload, ReplyMustHoldExactlyOneLogId) {
  // An id is "logid: " and 40 characters. Two ids are refused even when they are equal, 39
  // characters are too few, and the upper-case id is refused although its length is right (10 + 26
  // + 4 = 40).
  const struct {
    std::string reply;
    std::string result;
  } cases[] = {
      {"logid: " + kId40 + "z", expectedPage(server_.baseUrl(), kId40)},  // 41 characters: the first 40
      {"logid: " + kId40 + "\nlogid: " + kId40, kUploadFailed},
      {"logid: 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", kUploadFailed},
      {"logid: " + kId40.substr(0, 39), kUploadFailed},
      {"", kUploadFailed},
  };
  for (const auto& c : cases) {
    ::unlink("parsed-log-Bob-12.json");
    server_.addReply(FakeReply{testing::httpReply(200, "OK", c.reply), {}, true});
    std::string out;
    EXPECT_EQ(upload(out), c.result) << c.reply;
    EXPECT_NE(out.find("ret: " + c.reply + "\n"), std::string::npos);
    // The file was removed before this round, so it was written now, even where the reply is
    // refused.
    EXPECT_TRUE(env_.workFileExists("parsed-log-Bob-12.json")) << c.reply;
  }
}

TEST_F(LogUpload, WithoutLogInfoNothingIsWrittenOrSent) {
  env_.writeWorkFile("scripts/parselog.lua", "return { turns = 0 }");
  std::string out;
  EXPECT_EQ(upload(out), kNoAscensionTurns);
  // The text {"turns":0} has 11 characters; "Nothing" stands where the log info would be printed.
  EXPECT_EQ(out, "json length: 11\nNothing\n");
  EXPECT_FALSE(env_.workFileExists("parsed-log-Bob-12.json"));
  EXPECT_EQ(server_.connectionCount(), 0u);
}

TEST_F(LogUpload, ScriptFailingAfterTheLogInfoUploadsTheEmptyText) {
  // Whether to upload depends on the log info alone. It was set before the error, so the empty
  // JSON is still written and sent.
  env_.writeWorkFile("scripts/parselog.lua", "set_log_info(-4, 'Zed', 2, 'k') error('late')");
  server_.addReply(FakeReply{testing::httpReply(200, "OK", "logid: " + kId40), {}, true});
  std::string out;
  EXPECT_EQ(upload(out), expectedPage(server_.baseUrl(), kId40));
  EXPECT_NE(out.find("Just (-4,\"Zed\",2)\n"), std::string::npos);
  EXPECT_EQ(env_.readWorkFile("parsed-log-Bob-12.json"), "");
  const Params fields = testing::decodeForm(server_.requests().at(0).body);
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[1].second, "-4");
  EXPECT_EQ(testing::gunzipBytes(fields[5].second), "");
}

TEST_F(LogUpload, FailedUploadsAreRaisedAndKeepTheJsonFile) {
  // The body holds a good id, but the status decides: a 500 fails whatever the body says.
  server_.addReply(FakeReply{testing::httpReply(500, "Oops", "logid: " + kId40), {}, true});
  std::string out;
  try {
    upload(out);
    ADD_FAILURE() << "no failure";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Upload to " + server_.baseUrl() + "/quorvel/ascension-log failed: status 500");
  }
  // The JSON is written before the upload starts, so a failed upload leaves it in place.
  EXPECT_TRUE(env_.workFileExists("parsed-log-Bob-12.json"));

  // A service that never answers does not hold the request forever.
  ::setenv("QUORVEL_FETCH_TIMEOUT", "1", 1);
  server_.addReply(FakeReply{"", {}, false, true});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(upload(out), InternalError);
  // The timeout is one second; the wide limit leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(LogUpload, ParserExceptionsPropagateBeforeAnythingIsWritten) {
  // The log info is set, but a function cannot become JSON, so the exception comes before the file
  // and the connection.
  env_.writeWorkFile("scripts/parselog.lua", "set_log_info(1, 'A', 1, 'k') return print");
  std::string out;
  EXPECT_THROW(upload(out), UserError);
  EXPECT_FALSE(env_.workFileExists("parsed-log-Bob-12.json"));
  EXPECT_EQ(server_.connectionCount(), 0u);
}

TEST_F(LogUpload, HttpsServiceWithAVerifiedCertificate) {
  testing::TestCa ca;
  auto ctx = testing::loopbackServerContext(ca);
  FakeHttpServer::Options server_options;
  // The server gets a plain pointer to the context. ctx is declared before the server and so
  // outlives it.
  server_options.tls = ctx.get();
  FakeHttpServer secure(server_options);
  secure.addReply(FakeReply{testing::httpReply(200, "OK", "logid: " + kId40), {}, true});
  const std::string base = "https://127.0.0.1:" + std::to_string(secure.port());
  ::setenv(kLogServiceSetting, base.c_str(), 1);
  ::setenv("QUORVEL_CA_FILE", ca.caFile().c_str(), 1);
  std::string out;
  EXPECT_EQ(upload(out), expectedPage(base, kId40));
  ASSERT_EQ(secure.requests().size(), 1u);
  EXPECT_EQ(testing::decodeForm(secure.requests()[0].body).size(), 6u);
}

// The HTTPS port setting is the game login's: a log service address without
// a port is asked on 443, never on that setting's port.
TEST_F(LogUpload, HttpsServiceWithoutAPortIsAskedOnPort443) {
  testing::TestCa ca;
  auto ctx = testing::loopbackServerContext(ca);
  FakeHttpServer::Options server_options;
  server_options.tls = ctx.get();
  FakeHttpServer login_port(server_options);
  // This server would answer with a good id, so an upload that wrongly used its port would succeed
  // and reach ADD_FAILURE.
  login_port.addReply(FakeReply{testing::httpReply(200, "OK", "logid: " + kId40), {}, true});
  ::setenv("QUORVEL_HTTPS_PORT", std::to_string(login_port.port()).c_str(), 1);
  ::setenv("QUORVEL_CA_FILE", ca.caFile().c_str(), 1);
  ::setenv(kLogServiceSetting, "https://127.0.0.1", 1);
  std::string out;
  try {
    upload(out);
    ADD_FAILURE() << "no failure";
  } catch (const InternalError& e) {
    // The exact text needs port 443 on the test machine to be closed; a local web server there
    // would change it.
    EXPECT_EQ(e.message(),
              "Upload to https://127.0.0.1/quorvel/ascension-log failed: connect to 127.0.0.1:443: Connection refused");
  }
  ::unsetenv("QUORVEL_HTTPS_PORT");
  EXPECT_EQ(login_port.connectionCount(), 0u);
}

TEST(LogServiceAddress, SettingAndDefault) {
  ::unsetenv(kLogServiceSetting);
  EXPECT_EQ(logUploadUrl(), std::string(kDefaultLogServiceUrl) + "/quorvel/ascension-log");
  ::setenv(kLogServiceSetting, "http://logs.test/base/", 1);
  // The setting's trailing slash is dropped before the path is added, so no double slash appears,
  // and its own path "/base" is kept.
  EXPECT_EQ(logUploadUrl(), "http://logs.test/base/quorvel/ascension-log");
  EXPECT_EQ(logViewUrl("abc"), "http://logs.test/base/kol/viewlog?logid=abc");
  ::unsetenv(kLogServiceSetting);
}

}  // namespace
}  // namespace quorvel
