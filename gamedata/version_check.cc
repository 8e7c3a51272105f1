#include "gamedata/version_check.h"

#include "base/posix_regex.h"
#include "base/settings.h"
#include "gamedata/data_sources.h"
#include "gamedata/remote_fetch.h"

namespace quorvel {

namespace {

// White space of a text whose characters are bytes 0-255: the ASCII blanks
// and the no-break space.
bool isSpaceChar(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xA0; }

}  // namespace

std::string get_current_version() { return currentVersion(); }

std::string fetch_latest_version() { return check_latest_version(fetchRemoteText(latestVersionUrl())); }

std::string check_latest_version(std::string_view text) {
  std::string kept;
  for (char c : text) {
    if (!isSpaceChar(static_cast<unsigned char>(c))) kept += c;
  }
  if (kept.size() <= 100 && regexMatches("^[0-9A-Za-z.-]+$", kept)) return kept;
  return "?";
}

}  // namespace quorvel
