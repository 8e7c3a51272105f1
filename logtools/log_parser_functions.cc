/*
 * Gives the log-parser script its window on one log: rows of `pageloads` and item records become
 * Lua values, and the script's report of whose log it is goes the other way, into the run's cells.
 * registerLogParserFunctions binds each function to the database or the cells through a small
 * lambda. The helpers above check arguments and stored values and throw before anything is pushed.
 * The cells are the shared state: item tables loaded once for later lookups, and the log
 * information that parse_log_with_script collects after the state is closed.
 */
#include "logtools/log_parser_functions.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "persistence/db_query.h"
#include "persistence/db_statement.h"
#include "base/exceptions.h"
#include "base/printed_value.h"
#include "http/uri.h"
#include "base/text.h"
#include "gamedata/item_tables.h"
#include "scripting/lua_json.h"
#include "scripting/lua_values.h"
#include "scripting/script_functions.h"

namespace quorvel {

using namespace lua;

namespace {

// The only texts accepted as a column: they go into the SQL text itself.
constexpr std::array<std::string_view, 11> kPageloadColumns = {
    "idx",       "time",         "statusbefore", "statusafter",  "statebefore", "stateafter",
    "sessionid", "requestedurl", "parameters",   "retrievedurl", "pagetext"};

// Lua's number test also accepts a string that converts to a number, so "12" passes as 12. A
// missing argument or nil raises.
LuaInteger requiredInteger(lua_State* L, int position, const char* function) {
  if (!lua_isnumber(L, position)) {
    throw UserError(std::string(function) + ": argument " + std::to_string(position) + " must be a number");
  }
  return lua_tointeger(L, position);
}

// Lua's string test is true for numbers too, so a number passes; nil, a boolean or a table raises.
std::string requiredText(lua_State* L, int position, const char* function) {
  if (!lua_isstring(L, position)) {
    throw UserError(std::string(function) + ": argument " + std::to_string(position) + " must be a string");
  }
  return lua_tobytes(L, position);
}

// The text of one column of one row, or nothing when no row has the index.
std::optional<std::string> lineColumnText(lua_State* L, Database& db, const char* function) {
  const LuaInteger index = requiredInteger(L, 1, function);
  const std::string column = requiredText(L, 2, function);
  // A placeholder can stand only for a value, not for a column name, so the name is joined into
  // the statement and must match a list entry exactly: "pagetext" passes, "PageText" or "idx,
  // time" raises.
  if (std::find(kPageloadColumns.begin(), kPageloadColumns.end(), column) == kPageloadColumns.end()) {
    throw UserError(std::string(function) + ": unknown column " + showText(column));
  }
  DbStatement stmt(db, "SELECT " + column + " FROM pageloads WHERE idx = ?;");
  stmt.bindInteger(1, index);
  if (!stmt.step()) return std::nullopt;
  // A NULL or numeric cell raises instead of giving no result, so the script can tell it from an
  // index that no row has.
  if (stmt.columns() != 1 || stmt.type(0) != DbType::Text) {
    throw InternalError(std::string(function) + ": column " + column + " of line " + std::to_string(index) +
                        " holds no text");
  }
  return stmt.text(0);
}

// The query pairs of a stored address; a text that is no URI reference fails.
Params queryPairs(const std::string& address) {
  std::optional<Uri> uri = Uri::parse(address);
  if (!uri) throw InternalError("get_line_allparams: stored address does not parse: " + showText(address));
  // When decodeUriParams gives nothing, the address adds no pairs and the line can still be read.
  return decodeUriParams(*uri).value_or(Params{});
}

}  // namespace

namespace logparser {

int get_log_lines(lua_State* L, Database& db) {
  DbStatement stmt(db, "SELECT idx FROM pageloads;");
  // Rows are read before anything is pushed, so a failure leaves no table.
  std::vector<std::int64_t> indexes;
  while (stmt.step()) {
    if (stmt.columns() != 1 || stmt.type(0) != DbType::Integer) {
      throw InternalError("get_log_lines: a line without an integer index");
    }
    indexes.push_back(stmt.integer(0));
  }
  lua_newtable(L);
  LuaInteger counter = 1;
  for (std::int64_t idx : indexes) {
    lua_pushinteger(L, counter++);
    lua_pushinteger(L, static_cast<LuaInteger>(idx));
    // Takes the key and the value off the stack and leaves the table on top for the next round and
    // for the return. Rows with idx 5 and 9 give t[1] = 5 and t[2] = 9; a log without rows gives
    // an empty table.
    lua_settable(L, -3);
  }
  return 1;
}

int get_line_text(lua_State* L, Database& db) {
  std::optional<std::string> text = lineColumnText(L, db, "get_line_text");
  // Tests for a missing row, not for empty text: a cell holding "" is still pushed as an empty
  // string.
  if (!text) return 0;
  pushValue(L, *text);
  return 1;
}

int get_line_json(lua_State* L, Database& db) {
  std::optional<std::string> text = lineColumnText(L, db, "get_line_json");
  if (!text) return 0;
  // Parsed completely before the push, so text that is refused leaves no half-built table on the
  // stack.
  const JsonValue value = readStrictJson(*text);
  push_json_value(L, value);
  return 1;
}

int get_line_allparams(lua_State* L, Database& db) {
  const LuaInteger index = requiredInteger(L, 1, "get_line_allparams");
  DbStatement stmt(db, "SELECT requestedurl, retrievedurl, parameters FROM pageloads WHERE idx = ?;");
  stmt.bindInteger(1, index);
  if (!stmt.step()) return 0;
  if (stmt.columns() != 3 || stmt.type(0) != DbType::Text || stmt.type(1) != DbType::Text) {
    throw InternalError("get_line_allparams: line " + std::to_string(index) + " lacks its addresses");
  }
  // The order of appending decides which value wins for a repeated name. With x=1 in the requested
  // address and x=2&y=3 in the retrieved one, the list is x=1, x=2, y=3 and the script sees x=2,
  // y=3.
  Params pairs = queryPairs(stmt.text(0));
  const Params retrieved = queryPairs(stmt.text(1));
  pairs.insert(pairs.end(), retrieved.begin(), retrieved.end());
  // Unlike the two addresses, the stored parameters are optional: a cell that is not text, or text
  // that safeRead cannot read, is passed over and the address pairs are still returned.
  if (stmt.type(2) == DbType::Text) {
    if (std::optional<Params> stored = safeRead<Params>(stmt.text(2))) {
      pairs.insert(pairs.end(), stored->begin(), stored->end());
    }
  }
  push_string_pairs_table(L, pairs);
  return 1;
}

int get_item_data_by_id(lua_State* L, LogParserCells& cells) {
  // A wrong argument gives no result here, where requiredInteger would raise.
  if (!lua_isnumber(L, 1)) return 0;
  const LuaInteger id = lua_tointeger(L, 1);
  // Loaded on first use, so a script that looks up no items never reads the item files.
  if (!cells.items) {
    // A file that does not read leaves the cell empty: the next call tries again.
    cells.items = std::make_shared<const ItemTables>(readItemTables());
  }
  std::optional<Pairs> record = cells.items->findById(static_cast<std::int64_t>(id));
  if (!record) return 0;
  push_string_pairs_table(L, *record);
  return 1;
}

int set_log_info(lua_State* L, LogParserCells& cells) {
  // Filled as a local and moved into the cell last: if the fourth argument is missing, the error
  // leaves the information of an earlier call in place.
  LogInfo info;
  info.player_id = requiredInteger(L, 1, "set_log_info");
  info.character_name = requiredText(L, 2, "set_log_info");
  info.ascension_number = requiredInteger(L, 3, "set_log_info");
  // Only the MD5 digest of the key text is kept; uploadForm later sends it as the secretkey field.
  info.secret_key_md5 = md5Hex(requiredText(L, 4, "set_log_info"));
  cells.log_info = std::move(info);
  return 0;
}

int get_url_path(lua_State* L) {
  if (!lua_isstring(L, 1)) return 0;
  std::optional<Uri> uri = Uri::parse(lua_tobytes(L, 1));
  if (!uri) return 0;
  // For "fight.php?action=attack" this is "fight.php"; the query is left out.
  pushValue(L, uri->path());
  return 1;
}

}  // namespace logparser

void registerLogParserFunctions(lua_State* L, Database& db, LogParserCells& cells) {
  // The lambdas live in the Lua state after this function returns and hold plain pointers that own
  // nothing. parse_log_with_script declares the cells before the state, so the state closes first.
  Database* database = &db;
  LogParserCells* run = &cells;
  register_raw_lua_function(L, "get_log_lines",
                            [database](lua_State* S) { return logparser::get_log_lines(S, *database); });
  register_raw_lua_function(L, "get_line_text",
                            [database](lua_State* S) { return logparser::get_line_text(S, *database); });
  register_raw_lua_function(L, "get_line_json",
                            [database](lua_State* S) { return logparser::get_line_json(S, *database); });
  register_raw_lua_function(L, "get_line_allparams",
                            [database](lua_State* S) { return logparser::get_line_allparams(S, *database); });
  register_raw_lua_function(L, "get_item_data_by_id",
                            [run](lua_State* S) { return logparser::get_item_data_by_id(S, *run); });
  register_raw_lua_function(L, "set_log_info", [run](lua_State* S) { return logparser::set_log_info(S, *run); });
  register_raw_lua_function(L, "get_url_path", [](lua_State* S) { return logparser::get_url_path(S); });
}

}  // namespace quorvel
