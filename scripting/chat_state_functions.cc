/*
 * Keeps a map of texts per character in a file and lets scripts read and write single keys of it.
 * Both calls find the file from the character's name and read it whole, so no map is held here
 * between calls.
 */
#include "scripting/chat_state_functions.h"

#include <functional>

#include "client/game_api.h"
#include "base/text.h"
#include "persistence/state_files.h"
#include "scripting/lua_cache.h"
#include "scripting/lua_import.h"
#include "scripting/run_levels.h"

namespace quorvel {

std::string chatStateFileName(const std::string& character_name) {
  return "chat-" + fileNameSafe(character_name) + ".state";
}

std::string get_chat_state(const RefType& ref, const std::string& key) {
  std::string file = chatStateFileName(getApiInfo(ref).name());
  StringMap map = readMapFromFile(file);
  auto found = map.find(key);
  // A missing key and a stored empty text look the same to the caller.
  return found == map.end() ? std::string() : found->second;
}

void set_chat_state(const RefType& ref, const std::string& key, const std::string& value) {
  std::string file = chatStateFileName(getApiInfo(ref).name());
  // Taken before the read: were two threads to read the same map and add one key each, the later
  // write would drop the other's key.
  auto lock = lockStateFile(file);
  StringMap map = readMapFromFile(file);
  map[key] = value;
  writeMapToFile(file, map);
}

void addChatStateScriptFunctions(ScriptFunctionRegistry& registry) {
  registry.add("set_chat_state", {"whenever"}, [](lua_State* state, const std::string& global, const RefType& ref) {
    lua::registerImportedFunction(state, global,
                                  std::function<void(std::string, std::string)>(
                                      [ref](std::string key, std::string value) { set_chat_state(servedRequestContext(ref), key, value); }));
  });
  registry.add("get_chat_state", {"whenever"}, [](lua_State* state, const std::string& global, const RefType& ref) {
    lua::registerImportedFunction(
        state, global,
        std::function<std::string(std::string)>([ref](std::string key) { return get_chat_state(servedRequestContext(ref), key); }));
  });
}

}  // namespace quorvel
