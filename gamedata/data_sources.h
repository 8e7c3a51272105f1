// The remote addresses the game data files, the version check and their
// mirror come from. Each is a QUORVEL_* environment setting, read anew on
// every use, with a default a player would want. A set value is used as it
// is (no check); an address that does not work makes that fetch fail, so the
// mirror is tried. Safe for concurrent use.
//
//   QUORVEL_DATA_SOURCE_URL     base of the outside data directory; a data
//                               file is fetched from this base followed by
//                               its name ("itemdescs.txt", ...)
//   QUORVEL_DATA_MIRROR_URL     base of the data mirror on the program's web
//                               site; every data file under its plain name
//   QUORVEL_USERSCRIPT_SITE_URL root of the user-script site; the scripts are
//                               under "/scripts/source/<number>.user.js"
//   QUORVEL_FAXBOT_SITE_URL     root of the faxbot's site; the list is
//                               "/faxbot/faxbot.xml"
//   QUORVEL_SEMIRARE_SOURCE_URL the source file listing semi-rare encounters;
//                               its mirror copy has the same file name
//   QUORVEL_LATEST_VERSION_URL  the file naming the latest released version
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// A remote address setting: its environment variable and its default.
struct DataSourceSetting {
  const char* name;           // the environment variable
  const char* default_value;  // used when the variable is not set
};

extern const DataSourceSetting kDataSourceUrl;
extern const DataSourceSetting kDataMirrorUrl;
extern const DataSourceSetting kUserscriptSiteUrl;
extern const DataSourceSetting kFaxbotSiteUrl;
extern const DataSourceSetting kSemirareSourceUrl;
extern const DataSourceSetting kLatestVersionUrl;

// The setting's value, or its default when unset.
std::string sourceSetting(const DataSourceSetting& setting);

// Joins a base address and a relative path with exactly one "/" between them.
std::string joinUrl(std::string_view base, std::string_view path);

// The outside address and the mirror address of each data file.
std::string dataDirectoryUrl(std::string_view file_name);
std::string mirrorUrl(std::string_view file_name);
std::string userscriptUrl(std::string_view script_number);  // "67792" -> ".../67792.user.js"
std::string faxbotListUrl();
std::string semirareSourceUrl();
// The mirror copy of the semirare source: the mirror base followed by the
// last path segment of the source address (query and fragment left out).
std::string semirareMirrorUrl();
std::string latestVersionUrl();

}  // namespace quorvel
