/*
 * Converts between raw Lua type or GC codes and their enums, gives the printed names, and answers
 * typed questions about stack slots. Codes read from a state pass the range check in ltypeFromCode
 * before they become an LTYPE. The lua_is* tests here all go through lua_type, so they compare the
 * slot's exact type.
 */
#include "scripting/lua_values.h"

#include <array>

#include "base/exceptions.h"

namespace quorvel::lua {

namespace {

// Must keep the order of LTYPE, shifted by one because TNONE is -1: TTABLE (5) is at position 6.
constexpr std::array<std::string_view, 10> kLtypeNames = {
    "TNONE", "TNIL", "TBOOLEAN", "TLIGHTUSERDATA", "TNUMBER", "TSTRING", "TTABLE", "TFUNCTION", "TUSERDATA", "TTHREAD"};
constexpr std::array<std::string_view, 8> kGcNames = {"GCSTOP",   "GCRESTART", "GCCOLLECT",  "GCCOUNT",
                                                      "GCCOUNTB", "GCSTEP",    "GCSETPAUSE", "GCSETSTEPMUL"};

}  // namespace

int ltypeCode(LTYPE t) { return static_cast<int>(t); }

LTYPE ltypeFromCode(int code) {
  // Checked before the cast, since casting any int to this enum would succeed silently.
  if (code < -1 || code > 8) throw InternalError("Invalid Lua type code: " + std::to_string(code));
  return static_cast<LTYPE>(code);
}

// TSTRING (4) reads slot 5; an enum value forced outside the range makes at() throw instead of
// reading past the table.
std::string_view ltypeName(LTYPE t) { return kLtypeNames.at(static_cast<std::size_t>(ltypeCode(t) + 1)); }
std::string show(LTYPE t) { return std::string(ltypeName(t)); }

int gccontrolCode(GCCONTROL c) { return static_cast<int>(c); }

GCCONTROL gccontrolFromCode(int code) {
  if (code < 0 || code > 7) throw InternalError("Invalid Lua GC command code: " + std::to_string(code));
  return static_cast<GCCONTROL>(code);
}

std::string_view gccontrolName(GCCONTROL c) { return kGcNames.at(static_cast<std::size_t>(gccontrolCode(c))); }
std::string show(GCCONTROL c) { return std::string(gccontrolName(c)); }

int lua_gc(lua_State* L, GCCONTROL what, int data) { return lua_gcCode(L, gccontrolCode(what), data); }

LTYPE lua_type(lua_State* L, int index) { return ltypeFromCode(lua_typecode(L, index)); }
std::string lua_typename(lua_State* L, LTYPE t) { return lua_typenameOfCode(L, ltypeCode(t)); }
bool lua_isnil(lua_State* L, int index) { return lua_type(L, index) == LTYPE::TNIL; }
bool lua_istable(lua_State* L, int index) { return lua_type(L, index) == LTYPE::TTABLE; }
bool lua_isboolean(lua_State* L, int index) { return lua_type(L, index) == LTYPE::TBOOLEAN; }
bool lua_isfunction(lua_State* L, int index) { return lua_type(L, index) == LTYPE::TFUNCTION; }
bool lua_islightuserdata(lua_State* L, int index) { return lua_type(L, index) == LTYPE::TLIGHTUSERDATA; }
bool lua_isthread(lua_State* L, int index) { return lua_type(L, index) == LTYPE::TTHREAD; }
bool lua_isnone(lua_State* L, int index) { return lua_type(L, index) == LTYPE::TNONE; }

// Reads the slot as it is now, so call it before the stack changes; a boolean where TTABLE is
// expected gives "table expected, got boolean".
std::string argumentTypeMessage(lua_State* L, LTYPE expected, int index) {
  return lua_typename(L, expected) + " expected, got " + lua_typename(L, lua_type(L, index));
}

}  // namespace quorvel::lua
