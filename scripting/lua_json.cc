#include "scripting/lua_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>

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
  switch (v.type()) {
    case JsonValue::value_t::null:
    case JsonValue::value_t::discarded:
      lua_pushnil(L);
      return;
    case JsonValue::value_t::boolean:
      lua_pushboolean(L, v.get<bool>());
      return;
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_unsigned:
    case JsonValue::value_t::number_float:
      lua_pushnumber(L, v.get<double>());
      return;
    case JsonValue::value_t::string:
      lua_pushbytes(L, v.get_ref<const std::string&>());
      return;
    case JsonValue::value_t::binary:
      throw UserError("JSON binary values have no Lua form");
    case JsonValue::value_t::array:
    case JsonValue::value_t::object:
      break;
  }
  if (depth >= kMaxJsonDepth) {
    throw UserError("push_json_value: JSON value nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  ensureStackRoom(L);
  lua_newtable(L);
  if (v.is_array()) {
    LuaInteger i = 1;
    for (const JsonValue& element : v) {
      lua_pushinteger(L, i++);
      pushJson(L, element, depth + 1);
      lua_settable(L, -3);
    }
  } else {
    for (const auto& [name, member] : v.items()) {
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
  auto& members = static_cast<JsonValue::object_t::Container&>(object.get_ref<JsonValue::object_t&>());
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
      result = nullptr;
      break;
    case LTYPE::TBOOLEAN:
      result = lua_toboolean(L, -1);
      break;
    case LTYPE::TNUMBER:
      result = lua_tonumber(L, -1);
      break;
    case LTYPE::TSTRING:
      result = lua_tobytes(L, -1);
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

void writeString(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;  // bytes above 127 pass unchanged
        }
    }
  }
  out += '"';
}

void writeValue(std::string& out, const JsonValue& v, int depth) {
  switch (v.type()) {
    case JsonValue::value_t::null:
    case JsonValue::value_t::discarded:
      out += "null";
      return;
    case JsonValue::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case JsonValue::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case JsonValue::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case JsonValue::value_t::number_float:
      out += writeJsonNumber(v.get<double>());
      return;
    case JsonValue::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      return;
    case JsonValue::value_t::binary:
      throw UserError("JSON binary values cannot be written");
    case JsonValue::value_t::array:
    case JsonValue::value_t::object:
      break;
  }
  if (depth >= kMaxJsonDepth) {
    throw UserError("JSON value nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const JsonValue& element : v) {
      if (!first) out += ',';
      first = false;
      writeValue(out, element, depth + 1);
    }
    out += ']';
  } else {
    out += '{';
    bool first = true;
    for (const auto& [name, member] : v.get_ref<const JsonValue::object_t&>()) {
      if (!first) out += ',';
      first = false;
      writeString(out, name);
      out += ':';
      writeValue(out, member, depth + 1);
    }
    out += '}';
  }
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

JsonValue readStrictJson(std::string_view text) {
  if (text.empty() || (text.front() != '{' && text.front() != '[')) {
    throw InternalError("Error decoding JSON: the text is not an object or array");
  }
  try {
    return JsonValue::parse(text.begin(), text.end());
  } catch (const JsonValue::exception& e) {
    throw InternalError(std::string("Error decoding JSON: ") + e.what());
  }
}

std::string writeStrictJson(const JsonValue& value) {
  std::string out;
  if (value.is_array() || value.is_object()) {
    writeValue(out, value, 0);
  } else {
    out += '[';
    writeValue(out, value, 1);
    out += ']';
  }
  return out;
}

std::string writeJsonNumber(double x) {
  if (!std::isfinite(x)) {
    throw UserError(std::string("A number that is not finite has no JSON form: ") +
                    (std::isnan(x) ? "nan" : (x > 0 ? "inf" : "-inf")));
  }
  if (x == std::trunc(x)) {
    if (x == 0) return "0";  // also -0
    // glibc prints a whole double's exact decimal digits.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", x);
    return buf;
  }
  // The shortest digits that read back as x: d[.ddd]e<exp>.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const bool negative = sci.front() == '-';
  if (negative) sci.erase(0, 1);
  const std::size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  if (digits.size() > 1) digits.erase(1, 1);  // the point
  const int exp = std::stoi(sci.substr(e + 1));
  std::string out = negative ? "-" : "";
  const double mag = std::fabs(x);
  if (mag >= 0.1 && mag < 1e7) {
    if (exp >= 0) {
      // Not whole, so there are digits after the point.
      out +=
          digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." + digits.substr(static_cast<std::size_t>(exp) + 1);
    } else {
      out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    }
  } else {
    out += digits.substr(0, 1) + "." + (digits.size() > 1 ? digits.substr(1) : "0") + "e" + std::to_string(exp);
  }
  return out;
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

std::string parse_table_string(const std::string& text) {
  const std::optional<Params> pairs = safeRead<Params>(text);
  if (!pairs) {
    std::cout << ("parse_table_string error: " + showText(text) + "\n") << std::flush;
    return std::string();
  }
  std::string items;
  int n = 0;
  for (const auto& [key, value] : *pairs) {
    if (n != 0) items += ", ";
    items += "[" + std::to_string(++n) + "] = { key = " + showText(key) + ", value = " + showText(value) + " }";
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
