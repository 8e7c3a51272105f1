// The seven functions that the log-parser run offers to parselog.lua: five
// read the `pageloads` table of the log being parsed, one looks items up in
// cache/data/items, one takes the log information.
//
// Each is a raw function: it reads its Lua arguments from stack position 1
// upward, pushes 0 or 1 results and returns their number. A failure is an
// exception, which wrap_raw_lua_function turns into a Lua error the script
// may catch (after a "lua error in <name>: ..." line); a failed call pushes
// nothing and changes no cell. Every statement is prepared, stepped and
// finalized within one call.
//
// All of them run on the thread of the run, inside the script's call, and use
// the run's database connection directly.
#pragma once

#include <memory>
#include <optional>

#include "logtools/log_parser.h"

struct lua_State;

namespace quorvel {

struct ItemTables;

// The mutable cells of one run. `items` is filled by the first lookup with a
// number and then kept; `log_info` holds the latest successful set_log_info.
struct LogParserCells {
  std::shared_ptr<const ItemTables> items;
  std::optional<LogInfo> log_info;
};

namespace logparser {

// { idx of every row, in row-key order } with keys 1..N.
int get_log_lines(lua_State* L, Database& db);
// (index, column) -> the column's text; nothing when no row has the index.
// The column must be one of the eleven columns of `pageloads`.
int get_line_text(lua_State* L, Database& db);
// As get_line_text, the text read strictly as one JSON object or array.
int get_line_json(lua_State* L, Database& db);
// (index) -> the query pairs of the requested, then of the retrieved address,
// then the stored parameters, later names replacing earlier ones.
int get_line_allparams(lua_State* L, Database& db);
// (item id) -> the item's fields; nothing for a non-number or an unknown id.
int get_item_data_by_id(lua_State* L, LogParserCells& cells);
// (player id, character name, ascension number, key text) -> nothing.
int set_log_info(lua_State* L, LogParserCells& cells);
// (URL) -> its path as written; nothing for a non-text or a text that does
// not parse as a URI reference.
int get_url_path(lua_State* L);

}  // namespace logparser

// Registers the seven functions as globals of `L`, in their fixed order,
// bound to `db` and `cells`; both must outlive every call from the state.
void registerLogParserFunctions(lua_State* L, Database& db, LogParserCells& cells);

}  // namespace quorvel
