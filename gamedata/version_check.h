// The running version and the latest released one.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// currentVersion(). Never fails.
std::string get_current_version();

// Downloads the latest-version file (QUORVEL_LATEST_VERSION_URL) anew on
// every call and returns check_latest_version of it. A failed download,
// including a reply whose status is not 2xx, is thrown.
std::string fetch_latest_version();

// The text without any white space when what remains is 1 to 100 of the
// characters A-Z a-z 0-9 . -; otherwise "?".
std::string check_latest_version(std::string_view text);

}  // namespace quorvel
