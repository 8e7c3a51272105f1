#include "persistence/state_tables.h"

#include <atomic>
#include <functional>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "client/game_api.h"
#include "base/printed_value.h"
#include "client/records.h"
#include "persistence/character_db.h"
#include "persistence/state_copy.h"

namespace quorvel {

namespace {

[[noreturn]] void invalidType(const std::string& type) { throw InternalError("Invalid state table type: " + type); }

StateTable& selectTable(StateTables& tables, const std::string& type) {
  if (type == "ascension") return tables.ascension;
  if (type == "character") return tables.character;
  if (type == "day") return tables.day;
  if (type == "request") return tables.request;
  if (type == "session") return tables.session;
  invalidType(type);
}

const StateTable& selectTable(const StateTables& tables, const std::string& type) {
  return selectTable(const_cast<StateTables&>(tables), type);
}

bool isHexDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::shared_ptr<const StateRef> requireLoaded(const std::shared_ptr<const StateRef>& state) {
  if (!state) throw InternalError("State tables not loaded");
  return state;
}

// Marks of waited changes; 0 is no mark.
std::atomic<std::uint64_t> next_change_mark{1};

// Applies `change` to a copy of the selected table and puts the new state
// value into the cell in one atomic step. Nothing changes when it fails.
// `mark`, when not 0, records the change as a waited one of (type, key);
// any other change of that key drops such a record. Returns the state it
// made, whose identity names the tables the change belongs to.
template <typename Change>
std::shared_ptr<const StateRef> changeTable(const RefType& ref, const std::string& type, const std::string& key,
                                            std::uint64_t mark, Change change) {
  return getStateRef(ref).update([&](const std::shared_ptr<const StateRef>& current) -> std::shared_ptr<const StateRef> {
    auto next = std::make_shared<StateRef>(*requireLoaded(current));
    change(selectTable(next->tables, type));
    auto id = std::make_pair(type, key);
    if (mark != 0) {
      next->unsaved[id] = mark;
    } else if (!next->unsaved.empty()) {
      next->unsaved.erase(id);
    }
    return next;
  });
}

std::optional<std::string> valueIn(const StateTable& table, const std::string& key) {
  const std::string* value = table.lookup(key);
  if (!value) return std::nullopt;
  return *value;
}

// Ends the record of the waited change `mark` of (type, key); when its
// write failed, also puts `before` back into memory, but only while that
// change is still the last one of its key in the loaded state.
void settleWaitedChange(const RefType& ref, const std::string& type, const std::string& key, std::uint64_t mark,
                        bool stored, const std::optional<std::string>& before) {
  getStateRef(ref).update([&](const std::shared_ptr<const StateRef>& current) -> std::shared_ptr<const StateRef> {
    if (!current) return current;
    auto found = current->unsaved.find(std::make_pair(type, key));
    if (found == current->unsaved.end() || found->second != mark) return current;
    auto next = std::make_shared<StateRef>(*current);
    next->unsaved.erase(std::make_pair(type, key));
    if (!stored) {
      StateTable& table = selectTable(next->tables, type);
      if (before) {
        table.set(key, *before);
      } else {
        table.erase(key);
      }
    }
    return next;
  });
}

void queueStatements(const RefType& ref, std::string table_name, std::string statement, DbParams params) {
  ref.session_data().with_state_db(
      ref, [table_name = std::move(table_name), statement = std::move(statement),
            params = std::move(params)](Database& db) {
        dbExecute(db, createStateTableSql(table_name), {});
        dbExecute(db, statement, params);
      });
}

// The statements of queueStatements, run while the caller waits; a failure
// comes back as StateWriteError.
void storeStatements(const RefType& ref, const std::string& table_name, const std::string& statement,
                     const DbParams& params) {
  try {
    runDbActionAndWait<bool>(ref.session_data().with_state_db, ref, [&](Database& db) {
      dbExecute(db, createStateTableSql(table_name), {});
      dbExecute(db, statement, params);
      return true;
    });
  } catch (const std::exception& e) {
    throw StateWriteError(e.what());
  } catch (...) {
    throw StateWriteError(displayCurrentException());
  }
}

// A change that the caller waits for: made in memory, stored, and taken back
// from memory when the database refuses it.
template <typename Change>
void changeAndStore(const RefType& ref, const std::string& type, const std::string& key, Change change,
                    const std::function<std::string(const std::string&)>& sql, const DbParams& params) {
  const std::uint64_t mark = next_change_mark.fetch_add(1);
  std::optional<std::string> before;
  auto changed = changeTable(ref, type, key, mark, [&](StateTable& table) {
    before = valueIn(table, key);
    change(table);
  });
  try {
    std::string name = stateTableNameFor(changed->identity, type);
    storeStatements(ref, name, sql(name), params);
  } catch (...) {
    // Nothing stored: memory takes the change back too.
    settleWaitedChange(ref, type, key, mark, false, before);
    throw;
  }
  settleWaitedChange(ref, type, key, mark, true, before);
  recordStateChange(ref, type, key);
}

}  // namespace

bool isFightKey(std::string_view key) { return key.substr(0, 6) == "fight."; }

std::shared_ptr<const StateTables> tablesOf(const std::shared_ptr<const StateRef>& state) {
  if (!state) return nullptr;
  return std::shared_ptr<const StateTables>(state, &state->tables);
}

std::string stateTableNameFor(const StateIdentity& identity, const std::string& type) {
  const std::string ascension = std::to_string(identity.ascension_number);
  const std::string day = std::to_string(identity.day_number);
  if (type == "ascension") return "ascension_" + ascension;
  if (type == "character") return "character";
  if (type == "day") return "day_" + ascension + "_" + day;
  if (type == "session") {
    // The id goes into SQL as part of a table name, so it must be what
    // sessionIdFromCookie makes: hexadecimal digits only.
    if (!isHexDigits(identity.session_id)) throw InternalError("Invalid session id");
    return "session_" + ascension + "_" + day + "_" + identity.session_id;
  }
  invalidType(type);
}

std::string stateTableName(const RefType& ref, const std::string& type) {
  ApiInfo info = getApiInfo(ref);
  StateIdentity identity{info.name(), info.current_ascension(), info.daysthisrun(), {}};
  if (type == "session") {
    auto session_id = sessionIdFromCookie(ref.connection().cookie);
    if (!session_id) throw InternalError("No session id in the cookie");
    identity.session_id = *session_id;
  }
  return stateTableNameFor(identity, type);
}

std::string createStateTableSql(const std::string& table_name) {
  return "CREATE TABLE IF NOT EXISTS " + table_name + "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));";
}

std::string insertStateRowSql(const std::string& table_name) {
  return "INSERT OR REPLACE INTO " + table_name + "(name, value) VALUES(?, ?);";
}

std::optional<std::string> getState(const RefType& ref, const std::string& type, const std::string& key) {
  auto state = requireLoaded(getStateRef(ref).get());
  return valueIn(selectTable(state->tables, type), key);
}

void setState(const RefType& ref, const std::string& type, const std::string& key, const std::string& value) {
  auto changed = changeTable(ref, type, key, 0, [&](StateTable& table) { table.set(key, value); });
  std::string name = stateTableNameFor(changed->identity, type);
  queueStatements(ref, name, insertStateRowSql(name), {key, value});
  recordStateChange(ref, type, key);
}

void unsetState(const RefType& ref, const std::string& type, const std::string& key) {
  auto changed = changeTable(ref, type, key, 0, [&](StateTable& table) { table.erase(key); });
  std::string name = stateTableNameFor(changed->identity, type);
  queueStatements(ref, name, "DELETE FROM " + name + " WHERE name = ?;", {key});
  recordStateChange(ref, type, key);
}

void setStateAndWait(const RefType& ref, const std::string& type, const std::string& key, const std::string& value) {
  changeAndStore(
      ref, type, key, [&](StateTable& table) { table.set(key, value); },
      [](const std::string& name) { return insertStateRowSql(name); }, {key, value});
}

void unsetStateAndWait(const RefType& ref, const std::string& type, const std::string& key) {
  changeAndStore(
      ref, type, key, [&](StateTable& table) { table.erase(key); },
      [](const std::string& name) { return "DELETE FROM " + name + " WHERE name = ?;"; }, {key});
}

void recordStateChange(const RefType& ref, const std::string& type, const std::string& key) {
  bool mirrored = type == "ascension" || type == "character" || (type == "day" && !isFightKey(key));
  if (mirrored) storeStateOnServer(ref);
  ApiInfo info = getApiInfo(ref);
  std::string name = stateTableName(ref, "character");
  queueStatements(ref, name, insertStateRowSql(name),
                  {std::string("turnsplayed last state change"), std::to_string(info.turnsplayed())});
}

void uglyhack_resetFightState(const RefType& ref) {
  auto state = requireLoaded(getStateRef(ref).get());
  std::vector<std::string> keys;
  for (const auto& [key, value] : state->tables.day)
    if (isFightKey(key)) keys.push_back(key);
  for (const auto& key : keys) unsetState(ref, "day", key);
}

std::string showStateTables(const StateTables& tables) {
  return "[(\"character\"," + show(tables.character) + "),(\"ascension\"," + show(tables.ascension) +
         "),(\"day\"," + show(tables.day) + ")]";
}

}  // namespace quorvel
