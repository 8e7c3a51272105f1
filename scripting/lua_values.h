// Lua value types, garbage-collector commands, and StackValue: the C++ types
// that cross a Lua stack.
//
//   pushValue(L, v)        pushes v
//   peekValue<T>(L, i)     the value at index i as a T, or nullopt when the
//                          Lua value there is not of that kind; never fails,
//                          never changes the stack's size (a number read as
//                          text is turned into its string form in its slot)
//   valueType<T>()         the LTYPE that T reports (a constant)
//
// Types: NoValue (nil), RawPointer (peek: full or light userdata), std::string
// (bytes with their length; peek accepts strings and numbers), bool,
// lua::CFunction, int, lua::LuaInteger (where distinct from int), double, and
// std::optional<T> (nil when empty; peek gives an empty optional for nil or no
// value). Texts are bytes: nothing is re-encoded either way.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "scripting/lua_api.h"

namespace quorvel::lua {

// Lua 5.1 type codes, in this order.
enum class LTYPE : int {
  TNONE = -1,
  TNIL = 0,
  TBOOLEAN = 1,
  TLIGHTUSERDATA = 2,
  TNUMBER = 3,
  TSTRING = 4,
  TTABLE = 5,
  TFUNCTION = 6,
  TUSERDATA = 7,
  TTHREAD = 8,
};

// The code conversions; a code outside -1..8 fails with InternalError.
int ltypeCode(LTYPE t);
LTYPE ltypeFromCode(int code);
// The printed name: "TNONE" .. "TTHREAD".
std::string_view ltypeName(LTYPE t);
std::string show(LTYPE t);  // the bare name

// lua_gc commands, in this order.
enum class GCCONTROL : int {
  GCSTOP = 0,
  GCRESTART = 1,
  GCCOLLECT = 2,
  GCCOUNT = 3,
  GCCOUNTB = 4,
  GCSTEP = 5,
  GCSETPAUSE = 6,
  GCSETSTEPMUL = 7,
};

int gccontrolCode(GCCONTROL c);
GCCONTROL gccontrolFromCode(int code);  // outside 0..7: InternalError
std::string_view gccontrolName(GCCONTROL c);
std::string show(GCCONTROL c);

int lua_gc(lua_State* L, GCCONTROL what, int data);

// Typed type queries. TNONE for an index that holds no value.
LTYPE lua_type(lua_State* L, int index);
// Lua's own name of the type: "no value", "nil", "string", "userdata", ...
std::string lua_typename(lua_State* L, LTYPE t);
bool lua_isnil(lua_State* L, int index);
bool lua_istable(lua_State* L, int index);
bool lua_isboolean(lua_State* L, int index);
bool lua_isfunction(lua_State* L, int index);
bool lua_islightuserdata(lua_State* L, int index);
bool lua_isthread(lua_State* L, int index);
bool lua_isnone(lua_State* L, int index);

// The unit value: pushes nil; the result of functions that return nothing.
struct NoValue {
  bool operator==(const NoValue&) const = default;
};

// An untyped address: a light userdata when pushed; peek reads full and
// light userdata alike.
struct RawPointer {
  void* ptr = nullptr;
  bool operator==(const RawPointer&) const = default;
};

template <typename T>
struct StackValue;  // specialised below; T without StackValue is not a stack value

template <>
struct StackValue<NoValue> {
  static constexpr LTYPE kType = LTYPE::TNIL;
  static void push(lua_State* L, NoValue) { lua_pushnil(L); }
  static std::optional<NoValue> peek(lua_State* L, int index) {
    if (!lua_isnil(L, index)) return std::nullopt;
    return NoValue{};
  }
};

template <>
struct StackValue<RawPointer> {
  static constexpr LTYPE kType = LTYPE::TUSERDATA;
  static void push(lua_State* L, RawPointer p) { lua_pushlightuserdata(L, p.ptr); }
  static std::optional<RawPointer> peek(lua_State* L, int index) {
    if (!lua_isuserdata(L, index)) return std::nullopt;
    return RawPointer{lua_touserdata(L, index)};
  }
};

template <>
struct StackValue<std::string> {
  static constexpr LTYPE kType = LTYPE::TSTRING;
  static void push(lua_State* L, const std::string& s) { lua_pushbytes(L, s); }
  static std::optional<std::string> peek(lua_State* L, int index) {
    if (!lua_isstring(L, index)) return std::nullopt;
    return lua_tobytes(L, index);
  }
};

template <>
struct StackValue<bool> {
  static constexpr LTYPE kType = LTYPE::TBOOLEAN;
  static void push(lua_State* L, bool b) { lua_pushboolean(L, b); }
  static std::optional<bool> peek(lua_State* L, int index) {
    if (!lua_isboolean(L, index)) return std::nullopt;
    return lua_toboolean(L, index);
  }
};

template <>
struct StackValue<CFunction> {
  static constexpr LTYPE kType = LTYPE::TFUNCTION;
  static void push(lua_State* L, CFunction f) { lua_pushcfunction(L, f); }
  static std::optional<CFunction> peek(lua_State* L, int index) {
    if (!lua_iscfunction(L, index)) return std::nullopt;
    return lua_tocfunction(L, index);
  }
};

// The machine integer: 32 bits, passed through lua_Integer unchanged.
template <>
struct StackValue<int> {
  static constexpr LTYPE kType = LTYPE::TNUMBER;
  static void push(lua_State* L, int n) { lua_pushinteger(L, static_cast<LuaInteger>(n)); }
  static std::optional<int> peek(lua_State* L, int index) {
    if (!lua_isnumber(L, index)) return std::nullopt;
    return static_cast<int>(lua_tointeger(L, index));
  }
};

// lua_Integer itself, where it is wider than int (64-bit builds).
template <typename T>
requires(std::is_same_v<T, LuaInteger> && !std::is_same_v<LuaInteger, int>) struct StackValue<T> {
  static constexpr LTYPE kType = LTYPE::TNUMBER;
  static void push(lua_State* L, LuaInteger n) { lua_pushinteger(L, n); }
  static std::optional<LuaInteger> peek(lua_State* L, int index) {
    if (!lua_isnumber(L, index)) return std::nullopt;
    return lua_tointeger(L, index);
  }
};

template <>
struct StackValue<double> {
  static constexpr LTYPE kType = LTYPE::TNUMBER;
  static void push(lua_State* L, double n) { lua_pushnumber(L, n); }
  static std::optional<double> peek(lua_State* L, int index) {
    if (!lua_isnumber(L, index)) return std::nullopt;
    return lua_tonumber(L, index);
  }
};

// Optional values: nothing is nil. Peek of nil or no value gives a present
// outer optional holding nothing; of a T it holds the T; of anything else
// nullopt.
template <typename T>
struct StackValue<std::optional<T>> {
  static constexpr LTYPE kType = StackValue<T>::kType;
  static void push(lua_State* L, const std::optional<T>& v) {
    if (v) {
      StackValue<T>::push(L, *v);
    } else {
      lua_pushnil(L);
    }
  }
  static std::optional<std::optional<T>> peek(lua_State* L, int index) {
    if (lua_isnil(L, index) || lua_isnone(L, index)) return std::optional<T>{};
    std::optional<T> v = StackValue<T>::peek(L, index);
    if (!v) return std::nullopt;
    return v;
  }
};

template <typename T>
concept StackValueType = requires {
  StackValue<std::remove_cvref_t<T>>::kType;
};

template <typename T>
void pushValue(lua_State* L, const T& value) {
  StackValue<std::remove_cvref_t<T>>::push(L, value);
}
// Texts given as literals or views push as texts.
inline void pushValue(lua_State* L, std::string_view s) { lua_pushbytes(L, s); }
inline void pushValue(lua_State* L, const char* s) { lua_pushbytes(L, s); }
// The bytes as one Lua string of their exact length.
inline void pushBytes(lua_State* L, std::string_view bytes) { lua_pushbytes(L, bytes); }

template <typename T>
std::optional<T> peekValue(lua_State* L, int index) {
  return StackValue<T>::peek(L, index);
}

template <typename T>
constexpr LTYPE valueType() {
  return StackValue<std::remove_cvref_t<T>>::kType;
}

// The argument-type message: "<expected> expected, got <found>", in Lua's
// type names ("string expected, got no value").
std::string argumentTypeMessage(lua_State* L, LTYPE expected, int index);

}  // namespace quorvel::lua
