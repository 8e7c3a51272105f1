/*
 * Parses a log database with the script, posts the result as gzipped JSON to the log service and
 * turns the reply into a result page. upload_ascension_log drives the steps; the script's log
 * information fills the form and decides whether anything is sent at all. The upload address and
 * the link shown to the player are both built on logServiceUrl, so one setting moves them
 * together.
 */
#include "logtools/log_upload.h"
#include "base/posix_regex.h"
#include "base/settings.h"

#include <zlib.h>

#include <cstring>
#include <optional>
#include <tuple>

#include "base/atomic_file.h"
#include "base/console_line.h"
#include "persistence/db_query.h"
#include "base/exceptions.h"
#include "base/printed_value.h"
#include "gamedata/data_sources.h"
#include "gamedata/remote_fetch.h"

namespace quorvel {

namespace {

// The copy is only read: the parser never writes to a log.
Database openLogForReading(const std::string& path) {
  return openDbFile(path, DbAccess::ReadOnly);
}

// The id enters the HTML and the link unescaped, so it must hold plain characters only; the
// pattern in upload_ascension_log limits it to digits and lower-case letters.
std::string resultPage(const std::string& log_id) {
  const std::string link = logViewUrl(log_id);
  return "<html><body><p>Log ID: " + log_id + "</p><p>Log parse link: <a href=\"" + link + "\">" + link +
         "</a></p></body></html>";
}

}  // namespace

std::string logServiceUrl() {
  if (auto value = getEnvSetting(kLogServiceSetting)) return *value;
  return kDefaultLogServiceUrl;
}

std::string logUploadUrl() { return joinUrl(logServiceUrl(), "quorvel/ascension-log"); }

std::string logViewUrl(const std::string& log_id) { return joinUrl(logServiceUrl(), "kol/viewlog?logid=" + log_id); }

std::string gzip(std::string_view bytes) {
  z_stream stream;
  // Zeroed allocator fields make zlib use its own default allocation functions.
  std::memset(&stream, 0, sizeof stream);
  // Window bits of 15 give the largest window, and the added 16 selects a gzip header and trailer
  // instead of the zlib ones.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw InternalError("gzip: cannot start the compressor");
  }
  // deflateBound needs the initialized stream. Its upper bound lets a single deflate call with
  // Z_FINISH take the whole input, without an output loop.
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  const uLong written = stream.total_out;
  // Released before the result is checked, so the throw below does not leak the compressor state.
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) throw InternalError("gzip: compression failed (" + std::to_string(rc) + ")");
  out.resize(written);
  return out;
}

Params uploadForm(const LogInfo& info, const std::string& gzipped_json) {
  return {{"action", "store"},
          {"playerid", std::to_string(info.player_id)},
          {"secretkey", info.secret_key_md5},
          {"charactername", info.character_name},
          {"ascensionnumber", std::to_string(info.ascension_number)},
          {"gzippedjsonlog", gzipped_json}};
}

std::string upload_ascension_log(const std::string& db_path, const std::string& key) {
  // Declared outside the block so that the result outlives the database connection, which is
  // closed before the network request starts.
  ParsedLog parsed;
  {
    Database db = openLogForReading(db_path);
    parsed = parse_log_with_script(db);
  }
  // The printed tuple leaves out the key digest, which therefore stays off the console.
  std::optional<std::tuple<std::int64_t, std::string, std::int64_t>> shown_info;
  if (parsed.log_info) {
    shown_info.emplace(parsed.log_info->player_id, parsed.log_info->character_name, parsed.log_info->ascension_number);
  }
  printLine(show(shown_info));
  if (!parsed.log_info) return kNoAscensionTurns;

  // Written before the request, so the parsed log remains on disk when the upload fails.
  writeFileWhole("parsed-log-" + key + ".json", parsed.json);
  const std::string reply = postRemoteForm(logUploadUrl(), uploadForm(*parsed.log_info, gzip(parsed.json)));
  printLine("ret: " + reply);
  const auto matches = regexGroups("logid: ([0-9a-z]{40})", reply);
  // Exactly one id is accepted: a reply with none, with one of 39 characters or with two separate
  // ids counts as a failed upload.
  if (matches.size() != 1 || matches[0].size() != 1) return kUploadFailed;
  return resultPage(matches[0][0]);
}

}  // namespace quorvel
