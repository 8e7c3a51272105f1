/*
 * Builds the inputs of the log tools' tests and decodes compressed data with the plain library
 * calls. LogToolsEnv points QUORVEL_DIRECTORY and the current directory into one temporary root,
 * so relative paths land there until its destructor puts both back. writeLogDb stores rows such as
 * standardRows() as a log database. Those rows, the script in kFixtureParselog and the text in
 * kFixtureParsedJson depend on one another and have to change together. LogServiceTest writes the
 * script and items into its already constructed environment before each test.
 */
#include "tests/support/ascension_log_fixture.h"
#include "base/settings.h"

#include <bzlib.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "persistence/db_query.h"
#include "base/printed_value.h"
#include "client/records.h"
#include "logtools/log_upload.h"
#include "persistence/character_db.h"
#include "persistence/pageload_log.h"
#include "persistence/state_tables.h"

namespace quorvel::testing {

namespace fs = std::filesystem;

LogToolsEnv::LogToolsEnv() {
  std::string pattern = (fs::temp_directory_path() / "quorvel-logtools-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy of the pattern.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
  root = std::string(name.data()) + "/";
  data_dir = root + "data/";
  work_dir = root + "work/";
  fs::create_directories(work_dir + "scripts");
  fs::create_directories(work_dir + "cache/data");
  fs::create_directories(work_dir + "cache/files");
  // An unset variable stays nullopt, distinct from one set to the empty string, so the destructor
  // knows whether to restore or unset it.
  if (const char* old = ::getenv("QUORVEL_DIRECTORY")) old_data_dir_ = old;
  ::setenv("QUORVEL_DIRECTORY", data_dir.c_str(), 1);
  // Asked for only after QUORVEL_DIRECTORY is set, so that the log directory falls under this
  // environment's data_dir.
  log_dir = directoryFor("sqlite3 log");
  old_cwd_ = fs::current_path().string();
  fs::current_path(work_dir);
}

// Leaves work_dir before deleting the tree that contains it. The error_code overloads keep
// filesystem failures from throwing out of the destructor.
LogToolsEnv::~LogToolsEnv() {
  std::error_code ignored;
  fs::current_path(old_cwd_, ignored);
  if (old_data_dir_) {
    ::setenv("QUORVEL_DIRECTORY", old_data_dir_->c_str(), 1);
  } else {
    ::unsetenv("QUORVEL_DIRECTORY");
  }
  fs::remove_all(root, ignored);
}

void LogToolsEnv::writeWorkFile(const std::string& relative, const std::string& bytes) const {
  writeBytes(work_dir + relative, bytes);
}

std::string LogToolsEnv::readWorkFile(const std::string& relative) const { return readBytes(work_dir + relative); }

bool LogToolsEnv::workFileExists(const std::string& relative) const { return pathExists(work_dir + relative); }

std::vector<std::string> LogToolsEnv::logDirectoryNames() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(log_dir)) names.push_back(entry.path().filename().string());
  // directory_iterator gives no fixed order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

// The first row alone carries a real status, which the script reads for the log info. Its name is
// 1 in the requested address but 2 in the parameters, and the expected result has 2. The second
// row's page must stay JSON with a turn, since the script picks it by index. The last page is
// deliberately not valid UTF-8.
std::vector<FixtureRow> standardRows() {
  return {
      {"http://game.test/main.php?name=1", Params{{"name", "2"}}, "http://game.test/main.php", "<html>main page</html>",
       "{\"name\":\"Bob\",\"playerid\":\"123\",\"ascensions\":\"11\",\"pwd\":\"cafe\"}"},
      {"/fight.php?action=attack", std::nullopt, "/fight.php?whichmonster=5", "{\"turn\":3,\"won\":true}"},
      {"/inventory.php", Params{{"which", "2"}, {"password", "secret"}}, "/inventory.php", "[\"a\",\"b\"]"},
      {"/charpane.php", std::nullopt, "/charpane.php", "\xe9t\xe9 bytes"},
  };
}

namespace {

Database openAt(const std::string& path) {
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open(path.c_str(), &handle);
  // sqlite3_open can hand back a handle even when it fails, so db takes it before rc is checked.
  Database db(handle);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot open " + path);
  return db;
}

}  // namespace

// All rows go in within one transaction, so a throw before COMMIT leaves none of them stored. Row
// i is stamped 1300000000 + i seconds: times are reproducible and rise with row order.
void writeLogDb(const std::string& path, const std::vector<FixtureRow>& rows) {
  std::error_code ignored;
  fs::remove(path, ignored);
  Database db = openAt(path);
  dbExecute(db, kPageloadsSchema, {});
  dbExecute(db, "BEGIN;", {});
  auto state = std::make_shared<const StateTables>();
  const TimePoint start = TimePoint(std::chrono::seconds(1300000000));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const FixtureRow& row = rows[i];
    LogItem item{LocalTime{start + std::chrono::seconds(i)},
                 row.statusbefore,
                 "{}",
                 state,
                 state,
                 md5Hex("abc123"),
                 pathToUri(row.requested),
                 row.parameters,
                 pathToUri(row.retrieved),
                 row.pagetext};
    const std::vector<std::optional<std::string>> columns = pageloadColumns(item);
    dbExecute(db, kInsertPageloadSql, DbParams(columns.begin(), columns.end()));
  }
  dbExecute(db, "COMMIT;", {});
}

void runSql(const std::string& path, const std::string& sql) {
  Database db = openAt(path);
  char* error = nullptr;
  if (sqlite3_exec(db.handle(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // The message is copied before sqlite3_free releases it; the pointer can be null even on
    // failure.
    const std::string message = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error("sql failed: " + message);
  }
}

std::string bzip2Bytes(const std::string& bytes) {
  // Incompressible input grows under bzip2, by at most 1% plus 600 bytes; this leaves more room
  // than that. For 1000 bytes the buffer is 1000 + 10 + 1024 = 2034.
  std::string out(bytes.size() + bytes.size() / 100 + 1024, '\0');
  unsigned int size = static_cast<unsigned int>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(bytes.data()),
                               static_cast<unsigned int>(bytes.size()), 9, 0, 0) != BZ_OK) {
    throw std::runtime_error("bzip2 failed");
  }
  out.resize(size);
  return out;
}

// The stream doesn't tell its unpacked size, so each try restarts from the beginning with four
// times the room: 100 input bytes get 1424, then 5696. Only a full buffer leads to another try;
// corrupt or truncated input throws.
std::string bunzip2Bytes(const std::string& bytes) {
  for (std::size_t capacity = 1024 + bytes.size() * 4;; capacity *= 4) {
    std::string out(capacity, '\0');
    unsigned int size = static_cast<unsigned int>(out.size());
    const int rc = BZ2_bzBuffToBuffDecompress(out.data(), &size, const_cast<char*>(bytes.data()),
                                              static_cast<unsigned int>(bytes.size()), 0, 0);
    if (rc == BZ_OK) {
      out.resize(size);
      return out;
    }
    if (rc != BZ_OUTBUFF_FULL) throw std::runtime_error("bunzip2 failed: " + std::to_string(rc));
  }
}

std::string gunzipBytes(const std::string& bytes) {
  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  // 15 is the largest window size, and adding 16 makes zlib accept only a gzip wrapper, not a zlib
  // one.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2 failed");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buffer[4096];
  int rc = Z_OK;
  // Empty or truncated input can't loop forever: once inflate can make no progress it returns
  // Z_BUF_ERROR, which throws.
  while (rc != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&stream);
      throw std::runtime_error("gunzip failed: " + std::to_string(rc));
    }
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  // Input left after the end marker is an error, so a second gzip member is rejected too.
  const bool trailing = stream.avail_in != 0;
  inflateEnd(&stream);
  if (trailing) throw std::runtime_error("gunzip: bytes after the stream");
  return out;
}

std::string fixtureItemsFile() {
  const std::vector<Pairs> items = {
      {{"name", "hammer"}, {"id", "4"}},
      {{"name", "seal tooth"}, {"id", "7"}, {"fullness", "1"}},
  };
  return show(items) + "\n";
}

// The log info gets ascensions + 1, so the first row's 11 becomes 12. Item 999 isn't in the
// fixture's items; the lookup is there to exercise a miss, and a nil result adds no key to the
// table.
const char* const kFixtureParselog = R"LUA(
local lines = get_log_lines()
local status = get_line_json(lines[1], "statusbefore")
set_log_info(status.playerid, status.name, tonumber(status.ascensions) + 1, status.pwd)
local out = { character = status.name, lines = {} }
for i, idx in ipairs(lines) do
  local params = get_line_allparams(idx)
  local entry = { idx = idx, path = get_url_path(get_line_text(idx, "retrievedurl")),
                  name = params.name, which = params.which, monster = params.whichmonster }
  if idx == 2 then entry.turn = get_line_json(idx, "pagetext").turn end
  out.lines[i] = entry
end
local item = get_item_data_by_id(4)
out.item = item and item.name
out.unknown_item = get_item_data_by_id(999)
return out
)LUA";

// Holds just the keys that have values: there is no unknown_item, and the fourth line has only idx
// and path. Monster 5 comes from the second row's retrieved address, as that row has no
// parameters.
const char* const kFixtureParsedJson =
    R"({"character":"Bob","item":"hammer","lines":[{"idx":1,"path":"/main.php","name":"2"},)"
    R"({"idx":2,"path":"/fight.php","monster":"5","turn":3},{"idx":3,"path":"/inventory.php","which":"2"},)"
    R"({"idx":4,"path":"/charpane.php"}]})";

void LogServiceTest::SetUp() {
  env_.writeWorkFile("cache/data/items", fixtureItemsFile());
  env_.writeWorkFile("scripts/parselog.lua", kFixtureParselog);
  ::setenv(kLogServiceSetting, server_.baseUrl().c_str(), 1);
}

// Runs before the members are destroyed, so the setting is gone before server_ is.
void LogServiceTest::TearDown() { ::unsetenv(kLogServiceSetting); }

}  // namespace quorvel::testing
