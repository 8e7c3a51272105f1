// Taking the state copy on the game server back at login.
//
// After a login the login road asks loadServerState to compare the copy kept
// in the action-bar data with the local state. A copy at least as recent (in
// turns played) as the last local change replaces the character table, and,
// for the same ascension, the ascension table, and, for the same day, the day
// table. Then the three tables are rewritten in the state database in one
// transaction. Runs on the request worker; waits for the database worker.
#pragma once

#include <optional>
#include <string>

#include "base/json_value.h"
#include "client/records.h"

namespace quorvel {

// Absent when the action-bar data has no member "quorvel state"; otherwise
// the printed list of the sections taken (["Nothing"] when none). Of several
// such members the first counts.
std::optional<std::string> loadServerState(const RefType& ref);

// Applies the copy (the value of "quorvel state") to the in-memory state and
// stores the three tables; yields the printed list of the sections taken.
std::string loadStateJSON(const RefType& ref, const JsonValue& copy);

// Rewrites the character, ascension and day tables of the state database
// from memory in one transaction and waits for it. A failing statement rolls
// the transaction back and its failure is raised here.
void storeLoadedSettings(const RefType& ref);

}  // namespace quorvel
