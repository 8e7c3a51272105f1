// The state copy mirrored into the game server's action-bar data.
//
// The character, ascension and day tables (the day table without its
// "fight." keys) are kept as the member "quorvel state" of the action-bar
// data, so that a later login can take them back. Both operations run on the
// caller's thread and block it for the round trips to the game server.
#pragma once

#include <string>

#include "base/json_value.h"
#include "client/records.h"
#include "persistence/state_tables.h"

namespace quorvel {

// The path that fetches the action-bar data as JSON.
std::string actionBarFetchPath();

// The day table as it is mirrored: without the keys that begin with "fight.".
StateTable mirroredDayTable(const StateTable& day);

// The upload snapshot: the printed triple of the three mirrored tables.
std::string uploadSnapshot(const StateTables& tables);

// The state copy: {"character":{"name","state"},"ascension":{"ascension",
// "state"},"day":{"ascension-day","state"},"timestamp":{"turnsplayed"}},
// every member value a JSON string, the tables as printed maps.
JsonValue makeStateJSON(const RefType& ref);

// Uploads the state copy unless the mirrored tables are unchanged since the
// last upload of this browser session. Every member of the action-bar data
// but the "quorvel state" ones goes back in its order, duplicates included,
// its strings byte for byte. Failures reach the caller and leave
// the session's record of the last upload as it was.
void storeStateOnServer(const RefType& ref);

}  // namespace quorvel
