// The parse of one ascension log and its upload to the log service.
//
// The log service's address is the setting QUORVEL_LOG_SERVICE_URL (default
// kDefaultLogServiceUrl), read anew on every use: uploads go to its path
// "/quorvel/ascension-log", parses are viewed under "/kol/viewlog?logid=".
// An https address is fetched over TLS with the certificate verified; the
// upload has the time and size limits of every remote fetch, and a reply
// whose status is not 2xx is a failed upload.
//
// Runs on the caller's thread (the request worker); one parse at a time.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"
#include "logtools/log_parser.h"

namespace quorvel {

inline constexpr const char* kLogServiceSetting = "QUORVEL_LOG_SERVICE_URL";
inline constexpr const char* kDefaultLogServiceUrl = "https://quorvel.org";

inline constexpr const char* kNoAscensionTurns = "Log parsing error: No ascension turns found";
inline constexpr const char* kUploadFailed = "??? Failed to upload parsed log ???";

std::string logServiceUrl();
std::string logUploadUrl();
std::string logViewUrl(const std::string& log_id);

// One gzip stream (RFC 1952) of the bytes: zlib deflate at the default level,
// window bits 15 with the gzip wrapper, memory level 8, default strategy.
std::string gzip(std::string_view bytes);

// The six fields of the upload, in the order the service reads them.
Params uploadForm(const LogInfo& info, const std::string& gzipped_json);

// Parses the log database at `db_path` (a private copy) with
// scripts/parselog.lua, keeps the JSON in "parsed-log-<key>.json" in the
// working directory, uploads it and returns the result page with the log id.
// Returns kNoAscensionTurns when the script reported no log info (nothing is
// written or sent) and kUploadFailed when the reply holds no log id or more
// than one (the .json file stays). Other failures are raised.
std::string upload_ascension_log(const std::string& db_path, const std::string& key);

}  // namespace quorvel
