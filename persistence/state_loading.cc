/*
 * Keeps the session's loaded tables in step with the identity of the current request.
 * loadStateFromDB works out that identity and returns the loaded tables if it matches; otherwise
 * the database worker reads the four tables, and the result is published together with the
 * identity. A failure on the way leaves the previously loaded state in place.
 */
#include "persistence/state_loading.h"

#include <map>

#include "base/console_line.h"
#include "base/exceptions.h"
#include "client/game_api.h"
#include "client/records.h"
#include "persistence/character_db.h"
#include "client/text_logs.h"

namespace quorvel {

StateIdentity checkSessionAndApi(const RefType& ref) {
  ApiInfo info = getApiInfo(ref);
  auto session_id = sessionIdFromCookie(ref.connection().cookie);
  if (!session_id) throw InternalError("No session id in the cookie");
  return StateIdentity{info.name(), info.current_ascension(), info.daysthisrun(), *session_id};
}

StateTable loadStateTable(const RefType& ref, Database& db, const std::string& type) {
  // The name is joined into the SQL because SQLite cannot bind a table name as a parameter.
  std::string name = stateTableName(ref, type);
  // Creating the table first lets the SELECT find no rows, instead of failing, for a type not
  // stored before.
  dbQuery(db, createStateTableSql(name), {});
  std::map<std::string, std::string> rows;
  for (const DbRow& row : dbQuery(db, "SELECT name, value FROM " + name + ";", {})) {
    if (row.size() != 2 || row[0].isNull() || row[1].isNull())
      throw InternalError("Error loading state from database");
    rows[*row[0].get()] = *row[1].get();
  }
  return StateTable(rows);
}

namespace {

StateTables readTables(const RefType& ref, Database& db) {
  ApiInfo info = getApiInfo(ref);
  StateTable session = loadStateTable(ref, db, "session");
  // Without "character" the stored session table is replaced whole by four values from the game
  // status; nothing here writes them back to the database.
  if (!session.count("character")) {
    printLine("DB:Retrieving session data...\nDB:retrieved name=" + info.name());
    session = StateTable{{"character", info.name()},
                         {"pwd", info.pwd()},
                         {"ascension number", std::to_string(info.current_ascension())},
                         {"day", std::to_string(info.daysthisrun())}};
  }
  StateTables tables;
  tables.session = std::move(session);
  tables.character = loadStateTable(ref, db, "character");
  tables.ascension = loadStateTable(ref, db, "ascension");
  tables.day = loadStateTable(ref, db, "day");
  return tables;
}

}  // namespace

StateTables loadStateFromDB(const RefType& ref) {
  StateIdentity identity = checkSessionAndApi(ref);
  SessionDataType& session = ref.session_data();
  auto current = session.state_ref->get();
  // One differing part is enough to reload: the same session going from day 3 to day 4 reads all
  // tables again.
  if (current && current->identity == identity) return current->tables;

  return log_time_interval(ref, "read state from db", [&]() -> StateTables {
    printLine("loading state from DB...");
    StateTables tables;
    try {
      tables = runDbActionAndWait<StateTables>(session.with_state_db, ref,
                                               [ref](Database& db) { return readTables(ref, db); });
    } catch (...) {
      printLine("DEBUG loadState exception: " + displayCurrentException());
      throw;
    }
    // Emptied before the new state is set; in the other order a reader could pair the new tables
    // with scripts cached under the old ones.
    session.lua_script_cache->set(LuaScriptCache{});
    // Identity and tables go in as one const object, so a reader cannot see the tables of one
    // identity under another.
    session.state_ref->set(std::make_shared<const StateRef>(StateRef{identity, tables, {}}));
    return tables;
  });
}

}  // namespace quorvel
