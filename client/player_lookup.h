// Player lookups for scripts; both fetch one page with rawGetPageDirect (on
// the session's page connection manager, never a new page).
#pragma once

#include <optional>
#include <string>

#include "client/records.h"

namespace quorvel {

// The player id of a character name, from the reply to the chat command
// "/whois <name>"; absent unless the reply holds exactly one player link.
// The id is a whole number of any size, given as its decimal digits without
// leading zeros ("0" for zero): the game's ids are not bounded by ours.
std::optional<std::string> getPlayerId(const std::string& name, const RefType& ref);
// The body of "/charpane.php".
std::string getCharpaneText(const RefType& ref);

}  // namespace quorvel
