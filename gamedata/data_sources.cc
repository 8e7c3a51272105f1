#include "gamedata/data_sources.h"

#include "base/settings.h"

namespace quorvel {

// Where the program's own web site lives; the mirror and the latest-version
// file sit under fixed paths on it.
#define QUORVEL_WEB_SITE "https://quorvel.org"

// The outside sources of the tab-separated files and of the semirare list are
// settings only: by default both point at the mirror on our own site, which
// carries the same files in the same formats.
const DataSourceSetting kDataSourceUrl{"QUORVEL_DATA_SOURCE_URL", QUORVEL_WEB_SITE "/quorvel/files/data-mirror/"};
const DataSourceSetting kDataMirrorUrl{"QUORVEL_DATA_MIRROR_URL", QUORVEL_WEB_SITE "/quorvel/files/data-mirror/"};
const DataSourceSetting kUserscriptSiteUrl{"QUORVEL_USERSCRIPT_SITE_URL", "https://userscripts-mirror.org"};
const DataSourceSetting kFaxbotSiteUrl{"QUORVEL_FAXBOT_SITE_URL", "https://www.hogsofdestiny.com"};
const DataSourceSetting kSemirareSourceUrl{"QUORVEL_SEMIRARE_SOURCE_URL",
                                           QUORVEL_WEB_SITE "/quorvel/files/data-mirror/EncounterManager.java"};
const DataSourceSetting kLatestVersionUrl{"QUORVEL_LATEST_VERSION_URL", QUORVEL_WEB_SITE "/quorvel/latest-version"};

#undef QUORVEL_WEB_SITE

std::string sourceSetting(const DataSourceSetting& setting) {
  if (auto value = getEnvSetting(setting.name)) return *value;
  return setting.default_value;
}

std::string joinUrl(std::string_view base, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  out += path;
  return out;
}

std::string dataDirectoryUrl(std::string_view file_name) {
  return joinUrl(sourceSetting(kDataSourceUrl), file_name);
}

std::string mirrorUrl(std::string_view file_name) { return joinUrl(sourceSetting(kDataMirrorUrl), file_name); }

std::string userscriptUrl(std::string_view script_number) {
  return joinUrl(sourceSetting(kUserscriptSiteUrl), "scripts/source/" + std::string(script_number) + ".user.js");
}

std::string faxbotListUrl() { return joinUrl(sourceSetting(kFaxbotSiteUrl), "faxbot/faxbot.xml"); }

std::string semirareSourceUrl() { return sourceSetting(kSemirareSourceUrl); }

std::string semirareMirrorUrl() {
  std::string source = semirareSourceUrl();
  std::size_t cut = source.find_first_of("?#");
  if (cut != std::string::npos) source.erase(cut);
  std::size_t slash = source.rfind('/');
  std::string name = slash == std::string::npos ? source : source.substr(slash + 1);
  return mirrorUrl(name);
}

std::string latestVersionUrl() { return sourceSetting(kLatestVersionUrl); }

}  // namespace quorvel
