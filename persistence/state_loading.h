// Loading a browser session's state tables from the character's state
// database.
//
// The request pipeline's state check calls loadStateFromDB before an ordinary
// page is handled. The tables are read only when the loaded ones belong to
// another (character, ascension, day, session) or none are loaded; such a
// load empties the session's Lua script cache. Runs on the request worker and
// waits for the state database's worker.
#pragma once

#include <string>

#include "persistence/db_query.h"
#include "client/records.h"
#include "persistence/state_tables.h"

namespace quorvel {

// The identity of the state that the request should see: the game status's
// name, ascension and day and the session id of the request's cookie.
StateIdentity checkSessionAndApi(const RefType& ref);

// Brings the session's state cell up to date and returns the current tables.
// Works while the context's state_valid is still false.
StateTables loadStateFromDB(const RefType& ref);

// Reads one stored table, creating it empty when missing. Runs only on the
// state database's worker.
StateTable loadStateTable(const RefType& ref, Database& db, const std::string& type);

}  // namespace quorvel
