// The in-memory state tables of a browser session and the operations that
// read and change them.
//
// A session's state cell (SessionDataType::state_ref) holds nothing until the
// first load, then an immutable StateRef that is replaced whole on every
// change: a reader keeps a consistent snapshot for as long as it holds the
// pointer. The tables share their nodes between the old and the new value
// (StateTable), so a change costs about the same at any state size. Changes are made with one atomic read-modify-write of the cell, so
// two threads changing the same session's state at once lose neither change.
//
// While the tables are loaded, memory is the authority: reads never touch the
// database, and every change is applied in memory first and then written
// through to the character's state database by a queued action that the
// caller does not wait for.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "persistence/db_query.h"
#include "persistence/state_table.h"
#include "client/records.h"

namespace quorvel {

// Which stored state is loaded for a browser session.
struct StateIdentity {
  std::string character_name;
  long long ascension_number = 0;
  long long day_number = 0;
  std::string session_id;

  bool operator==(const StateIdentity&) const = default;
};

// The five tables of a session's state, as loaded from the character's state database.
struct StateTables {
  StateTable request;  // memory only, empty after every load
  StateTable session;
  StateTable character;
  StateTable ascension;
  StateTable day;
};

// A session's loaded state: the identity it was loaded for and its tables.
struct StateRef {
  StateIdentity identity;
  StateTables tables;
  // The waited changes whose write has not come back yet, by (table type,
  // key), each with the mark of its change; any other change of the key
  // drops the entry, so a refused write knows whether its change is still
  // the last one of its key.
  std::map<std::pair<std::string, std::string>, std::uint64_t> unsaved;
};

// The day-table keys that hold fight state: never mirrored to the game server
// and cleared by uglyhack_resetFightState.
bool isFightKey(std::string_view key);

// The tables part of a state value, sharing its ownership; null for null.
std::shared_ptr<const StateTables> tablesOf(const std::shared_ptr<const StateRef>& state);

// The SQL table name of a table type ("session", "character", "ascension",
// "day") of a state identity. Names are built only from checked numbers, the
// hexadecimal session id and fixed words.
std::string stateTableNameFor(const StateIdentity& identity, const std::string& type);
// The same from the request's game status and cookie: the tables a load for
// this request reads. A change writes the tables of the state it changed
// instead, which on the page that crosses a day or an ascension are the
// previous ones.
std::string stateTableName(const RefType& ref, const std::string& type);
// "CREATE TABLE IF NOT EXISTS <name>(name TEXT NOT NULL, ...);"
std::string createStateTableSql(const std::string& table_name);
std::string insertStateRowSql(const std::string& table_name);

// The value of `key` in the in-memory table `type`, absent when not there.
std::optional<std::string> getState(const RefType& ref, const std::string& type, const std::string& key);
void setState(const RefType& ref, const std::string& type, const std::string& key, const std::string& value);
void unsetState(const RefType& ref, const std::string& type, const std::string& key);

// A change of a stored table that the state database did not take; what()
// is the database's own error text.
class StateWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// setState and unsetState that return only once the change is in the state
// database, for a caller that must tell the player whether it was stored.
// A write that fails raises StateWriteError and puts back, for that key
// only, what memory held before (its value, or no entry), unless the key has
// been changed again since or the state has been loaded again; nothing is
// mirrored then.
void setStateAndWait(const RefType& ref, const std::string& type, const std::string& key, const std::string& value);
void unsetStateAndWait(const RefType& ref, const std::string& type, const std::string& key);
// Mirrors the state to the game server when the change calls for it, then
// queues the "turnsplayed last state change" row.
void recordStateChange(const RefType& ref, const std::string& type, const std::string& key);
// Removes every "fight." key of the day table, in ascending key order.
void uglyhack_resetFightState(const RefType& ref);

// The printed state of the page-load log: the character, ascension and day
// tables as a printed list of (name, map) pairs.
std::string showStateTables(const StateTables& tables);

}  // namespace quorvel
