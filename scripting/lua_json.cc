#include "scripting/lua_json.h"

#include "base/console_line.h"
#include "base/exceptions.h"
#include "base/printed_value.h"
#include "client/text_logs.h"
#include "scripting/lua_import.h"
#include "scripting/lua_values.h"
#include "scripting/run_levels.h"

namespace quorvel {

using namespace lua;

namespace {

// Room for the slots one nesting level takes (table, key, value, spare).
void ensureStackRoom(lua_State* L) {
  if (!lua_checkstack(L, 4)) throw UserError("Lua stack exhausted while converting a nested value");
}

void pushJson(lua_State* L, const JsonValue& v, int depth) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      lua_pushnil(L);
      return;
    case JsonValue::Kind::Boolean:
      lua_pushboolean(L, v.asBoolean());
      return;
    case JsonValue::Kind::Integer:
    case JsonValue::Kind::Unsigned:
    case JsonValue::Kind::Double:
      lua_pushnumber(L, v.asDouble());
      return;
    case JsonValue::Kind::String:
      lua_pushbytes(L, v.asString());
      return;
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object:
      break;
  }
  if (depth >= kMaxJsonDepth) {
    throw UserError("push_json_value: JSON value nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  ensureStackRoom(L);
  lua_newtable(L);
  if (v.isArray()) {
    LuaInteger i = 1;
    for (const JsonValue& element : v.elements()) {
      lua_pushinteger(L, i++);
      pushJson(L, element, depth + 1);
      lua_settable(L, -3);
    }
  } else {
    // In member order, so that of two members of one name the last one
    // stays (and a later null removes an earlier value).
    for (const auto& [name, member] : v.members()) {
      lua_pushbytes(L, name);
      pushJson(L, member, depth + 1);
      lua_settable(L, -3);
    }
  }
}

// The tables being converted, outermost first: a table met again among its
// own ancestors would make the conversion endless.
struct Walk {
  std::vector<const void*> open_tables;
};

JsonValue toJson(lua_State* L, Walk& walk);

JsonValue tableToArray(lua_State* L, Walk& walk) {
  JsonValue array = JsonValue::array();
  for (LuaInteger i = 1;; ++i) {
    lua_pushinteger(L, i);
    lua_gettable(L, -2);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      break;
    }
    array.push_back(toJson(L, walk));
  }
  return array;
}

JsonValue tableToObject(lua_State* L, Walk& walk) {
  JsonValue object = JsonValue::object();
  // Keys 2 and "2" of one table give two members of the same name, both kept.
  JsonMembers& members = object.members();
  lua_pushnil(L);
  while (lua_next(L, -2)) {
    const LTYPE kt = lua_type(L, -2);
    std::string name;
    if (kt == LTYPE::TSTRING) {
      name = lua_tobytes(L, -2);
    } else if (kt == LTYPE::TNUMBER) {
      // Converting the key in its own slot would derail lua_next; name a copy.
      lua_pushvalue(L, -2);
      name = lua_tobytes(L, -1);
      lua_pop(L, 1);
    } else {
      throw UserError("Unhandled type for lua_to_jsvalue: " + show(kt));
    }
    JsonValue member = toJson(L, walk);
    members.emplace_back(std::move(name), std::move(member));
  }
  return object;
}

JsonValue tableToJson(lua_State* L, Walk& walk) {
  const void* id = lua_topointer(L, -1);
  for (const void* open : walk.open_tables) {
    if (open == id) throw UserError("lua_to_jsvalue: table contains itself");
  }
  if (static_cast<int>(walk.open_tables.size()) >= kMaxJsonDepth) {
    throw UserError("lua_to_jsvalue: table nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  ensureStackRoom(L);
  walk.open_tables.push_back(id);
  lua_pushinteger(L, 1);
  lua_gettable(L, -2);
  const bool has_first = !lua_isnil(L, -1);
  lua_pop(L, 1);
  bool is_array = has_first;
  if (!has_first) {
    lua_pushnil(L);
    if (lua_next(L, -2)) {
      lua_pop(L, 2);
    } else {
      is_array = true;  // empty
    }
  }
  JsonValue result = is_array ? tableToArray(L, walk) : tableToObject(L, walk);
  walk.open_tables.pop_back();
  return result;
}

JsonValue toJson(lua_State* L, Walk& walk) {
  JsonValue result;
  const LTYPE t = lua_type(L, -1);
  switch (t) {
    case LTYPE::TNIL:
      result = JsonValue();
      break;
    case LTYPE::TBOOLEAN:
      result = JsonValue(lua_toboolean(L, -1));
      break;
    case LTYPE::TNUMBER:
      result = JsonValue(static_cast<double>(lua_tonumber(L, -1)));
      break;
    case LTYPE::TSTRING:
      result = JsonValue(lua_tobytes(L, -1));
      break;
    case LTYPE::TTABLE:
      result = tableToJson(L, walk);
      break;
    default:
      throw UserError("Unhandled type for lua_to_jsvalue: " + show(t));
  }
  lua_pop(L, 1);
  return result;
}

}  // namespace

void push_string_pairs_table(lua_State* L, const std::vector<std::pair<std::string, std::string>>& pairs) {
  lua_newtable(L);
  for (const auto& [key, value] : pairs) {
    lua_pushbytes(L, key);
    lua_pushbytes(L, value);
    lua_settable(L, -3);
  }
}

void push_string_list_table(lua_State* L, const std::vector<std::string>& texts) {
  lua_newtable(L);
  LuaInteger i = 1;
  for (const std::string& text : texts) {
    lua_pushinteger(L, i++);
    lua_pushbytes(L, text);
    lua_settable(L, -3);
  }
}

void push_integer_pairs_table(lua_State* L, const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs) {
  lua_newtable(L);
  for (const auto& [key, value] : pairs) {
    lua_pushinteger(L, static_cast<LuaInteger>(key));
    lua_pushinteger(L, static_cast<LuaInteger>(value));
    lua_settable(L, -3);
  }
}

void push_json_value(lua_State* L, const JsonValue& value) {
  const int top = lua_gettop(L);
  try {
    pushJson(L, value, 0);
  } catch (const std::exception&) {
    lua_settop(L, top);
    throw;
  }
}

JsonValue lua_to_jsvalue(lua_State* L) {
  const int top = lua_gettop(L);
  // Index -1 of an empty stack would name the running function's own slot.
  if (top == 0) throw UserError("Unhandled type for lua_to_jsvalue: " + show(LTYPE::TNONE));
  Walk walk;
  try {
    return toJson(L, walk);
  } catch (const std::exception&) {
    // The value is consumed either way. (A Lua error passes untouched: its
    // value sits on top of the stack for the protected call that catches it.)
    lua_settop(L, top > 0 ? top - 1 : 0);
    throw;
  }
}

JsonValue lua_table_to_jsobject(lua_State* L) {
  Walk walk;
  return tableToObject(L, walk);
}

JsonValue lua_table_to_jsarray(lua_State* L) {
  Walk walk;
  return tableToArray(L, walk);
}

int json_to_table(lua_State* L) {
  std::optional<std::string> text = peekValue<std::string>(L, 1);
  if (!text) throw InternalError("json_to_table: argument 1 is not a text");
  push_json_value(L, readStrictJson(*text));
  return 1;
}

int table_to_json(lua_State* L) {
  const std::string json = writeStrictJson(lua_to_jsvalue(L));
  lua_pushbytes(L, json);
  return 1;
}

namespace {

// A Lua string literal of exactly these bytes. Lua's escapes differ from the
// printed-value ones (control names, "\\&", codes above 255), so every byte
// outside printable ASCII is written as three decimal digits, which a digit
// after it can never lengthen.
std::string luaStringLiteral(const std::string& bytes) {
  std::string out = "\"";
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c >= 32 && c <= 126) {
      out += ch;
    } else {
      const char digits[] = {'\\', static_cast<char>('0' + c / 100), static_cast<char>('0' + c / 10 % 10),
                             static_cast<char>('0' + c % 10)};
      out.append(digits, sizeof digits);
    }
  }
  return out + "\"";
}

}  // namespace

std::string parse_table_string(const std::string& text) {
  const std::optional<Params> pairs = safeRead<Params>(text);
  if (!pairs) {
    printLine("parse_table_string error: " + showText(text));
    return std::string();
  }
  std::string items;
  int n = 0;
  for (const auto& [key, value] : *pairs) {
    if (n != 0) items += ", ";
    // Appended piece by piece: g++ 12 warns (-Wrestrict, a false positive) on
    // a chain of temporaries that starts with a literal.
    items += '[';
    items += std::to_string(++n);
    items += "] = { key = ";
    items += luaStringLiteral(key);
    items += ", value = ";
    items += luaStringLiteral(value);
    items += " }";
  }
  return "return { " + items + " }";
}

void addJsonScriptFunctions(ScriptFunctionRegistry& registry) {
  registry.addRaw("json_to_table", {}, [](lua_State* L, const RefType& ref) {
    return log_timed_action(ref, "json_to_table", [L] { return json_to_table(L); });
  });
  registry.addRaw("table_to_json", {}, [](lua_State* L, const RefType& ref) {
    return log_timed_action(ref, "table_to_json", [L] { return table_to_json(L); });
  });
  registry.add("parse_table_string", {}, [](lua_State* L, const std::string& name, const RefType&) {
    registerImportedFunction(L, name, std::function<std::string(std::string)>(&parse_table_string));
  });
}

}  // namespace quorvel
