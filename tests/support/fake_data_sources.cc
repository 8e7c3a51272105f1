/*
 * Runs two loopback servers from tables of canned answers and points the process environment at
 * them, so that code reading those settings fetches from the tests. A test fills the source or
 * mirror table by file name, which is mapped to a URL path; each request is then looked up by path
 * in reply(), on a server thread, and turned into bytes or a stall. One mutex guards both tables,
 * so answers may be changed while the servers run. The fixture and golden readers and the
 * temporary working directory stand apart from the servers.
 */
#include "tests/support/fake_data_sources.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvel::testing {

namespace {

std::string sourceDir() {
  if (const char* dir = std::getenv("QUORVEL_SOURCE_DIR")) return dir;
  // The build names the source tree; __FILE__ may be relative to the build.
  return QUORVEL_SOURCE_PATH;
}

// The destructor unsets exactly these names, so a setting added to the constructor must be added
// here too, or it would leak into later tests.
const char* const kSettings[] = {"QUORVEL_DATA_SOURCE_URL",     "QUORVEL_DATA_MIRROR_URL",
                                 "QUORVEL_USERSCRIPT_SITE_URL", "QUORVEL_FAXBOT_SITE_URL",
                                 "QUORVEL_SEMIRARE_SOURCE_URL", "QUORVEL_LATEST_VERSION_URL",
                                 "QUORVEL_FETCH_TIMEOUT"};

// "GET /data/fullness.txt HTTP/1.1" gives "/data/fullness.txt". A query string stays in the
// result, so an answer for such a request must be stored with it. A line with fewer than two
// spaces gives an empty path.
std::string pathOf(const std::string& request_line) {
  std::size_t start = request_line.find(' ');
  std::size_t end = request_line.find(' ', start + 1);
  if (start == std::string::npos || end == std::string::npos) return "";
  return request_line.substr(start + 1, end - start - 1);
}

}  // namespace

std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

void writeFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string fixtureText(const std::string& name) {
  return readFileText(sourceDir() + "/tests/gamedata/fixtures/" + name);
}

std::string goldenText(const std::string& name) { return readFileText(sourceDir() + "/tests/gamedata/golden/" + name); }

ScopedWorkDir::ScopedWorkDir() {
  previous_ = std::filesystem::current_path().string();
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-gamedata-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so pattern holds the real directory name
  // only after this call.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  std::filesystem::current_path(path_);
}

ScopedWorkDir::~ScopedWorkDir() {
  std::error_code ec;
  // Step out of the directory before deleting it. The error_code forms keep a failure from
  // throwing out of the destructor.
  std::filesystem::current_path(previous_, ec);
  std::filesystem::remove_all(path_, ec);
}

FakeDataSources::FakeDataSources() {
  // The handler keeps a pointer to the table, not a copy, so answers registered after construction
  // are served as well.
  auto handler = [this](const std::map<std::string, SourceAnswer>* answers) {
    return [this, answers](const ReceivedRequest& request) { return reply(*answers, request); };
  };
  source_.setHandler(handler(&source_answers_));
  mirror_.setHandler(handler(&mirror_answers_));
  ::setenv("QUORVEL_DATA_SOURCE_URL", (source_.baseUrl() + "/data/").c_str(), 1);
  ::setenv("QUORVEL_DATA_MIRROR_URL", (mirror_.baseUrl() + "/quorvel/files/data-mirror/").c_str(), 1);
  ::setenv("QUORVEL_USERSCRIPT_SITE_URL", source_.baseUrl().c_str(), 1);
  ::setenv("QUORVEL_FAXBOT_SITE_URL", source_.baseUrl().c_str(), 1);
  ::setenv("QUORVEL_SEMIRARE_SOURCE_URL", (source_.baseUrl() + "/src/encounters.java").c_str(), 1);
  ::setenv("QUORVEL_LATEST_VERSION_URL", (mirror_.baseUrl() + "/quorvel/latest-version").c_str(), 1);
  ::setenv("QUORVEL_FETCH_TIMEOUT", "1", 1);
}

FakeDataSources::~FakeDataSources() {
  // Stopping joins the threads that run reply(), so no request is still using the tables or the
  // mutex when the members go away.
  source_.stop();
  mirror_.stop();
  for (const char* name : kSettings) ::unsetenv(name);
}

std::string FakeDataSources::sourcePath(const std::string& file) {
  // The suffix itself is 8 characters, so the size test asks for a name in front of it:
  // "68727.user.js" has 13 and becomes "/scripts/source/68727.user.js".
  if (file.size() > 8 && file.ends_with(".user.js")) return "/scripts/source/" + file;
  if (file == "faxbot.xml") return "/faxbot/faxbot.xml";
  if (file == "encounters.java") return "/src/encounters.java";
  return "/data/" + file;
}

std::string FakeDataSources::mirrorPath(const std::string& file) { return "/quorvel/files/data-mirror/" + file; }

const std::vector<std::string>& FakeDataSources::allFiles() {
  static const std::vector<std::string> files = {
      "itemdescs.txt",   "fullness.txt",  "inebriety.txt", "spleenhit.txt", "concoctions.txt", "encounters.java",
      "68727.user.js",   "67792.user.js", "faxbot.xml",    "modifiers.txt", "equipment.txt"};
  return files;
}

void FakeDataSources::serveFixturesFromSource() {
  for (const auto& file : allFiles()) answerSource(file, SourceAnswer::ok(fixtureText(file)));
}

void FakeDataSources::serveFixturesFromMirror() {
  for (const auto& file : allFiles()) answerMirror(file, SourceAnswer::ok(fixtureText(file)));
}

void FakeDataSources::answerSource(const std::string& file, SourceAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  source_answers_[sourcePath(file)] = std::move(answer);
}

void FakeDataSources::answerMirror(const std::string& file, SourceAnswer answer) {
  // Takes no lock here because answerMirrorPath takes it, and std::mutex must not be locked twice
  // by one thread.
  answerMirrorPath(mirrorPath(file), std::move(answer));
}

void FakeDataSources::answerMirrorPath(const std::string& path, SourceAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  mirror_answers_[path] = std::move(answer);
}

std::vector<std::string> FakeDataSources::sourceRequests() const {
  std::vector<std::string> paths;
  for (const auto& request : source_.requests()) paths.push_back(pathOf(request.request_line));
  return paths;
}

std::vector<std::string> FakeDataSources::mirrorRequests() const {
  std::vector<std::string> paths;
  for (const auto& request : mirror_.requests()) paths.push_back(pathOf(request.request_line));
  return paths;
}

FakeReply FakeDataSources::reply(const std::map<std::string, SourceAnswer>& answers, const ReceivedRequest& request) {
  SourceAnswer answer = SourceAnswer::status_page(404, "<html><body>Not Found</body></html>");
  {
    // The answer is copied out under the lock, so the reply is built from a stable value even if a
    // test replaces the entry meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = answers.find(pathOf(request.request_line));
    if (it != answers.end()) answer = it->second;
  }
  FakeReply reply;
  // Each answer ends its connection, which is what makes the cut-short and raw answers finish for
  // the client.
  reply.close_after = true;
  switch (answer.kind) {
    case SourceAnswer::Kind::Body:
      reply.bytes = httpReply(200, "OK", answer.body);
      break;
    case SourceAnswer::Kind::Status:
      reply.bytes = httpReply(answer.status, "Error", answer.body);
      break;
    case SourceAnswer::Kind::CloseEarly:
      // Announces 5000 bytes and sends the 7 of "partial", so the client sees the connection end
      // 4993 bytes early.
      reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\npartial";
      break;
    case SourceAnswer::Kind::Stall:
      // Nothing is sent and the connection stays open until the server stops, so the client's own
      // timeout has to end the wait.
      reply.silent = true;
      break;
    case SourceAnswer::Kind::Raw:
      reply.bytes = answer.body;
      break;
  }
  return reply;
}

}  // namespace quorvel::testing
