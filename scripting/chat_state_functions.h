// The chat scripts' own store: get_chat_state and set_chat_state, over one
// state map file per character ("chat-" + name + ".state"). They need only
// the character's name from the game status, not the loaded state tables.
//
// Calls for one character may run on several chat threads at once; a
// set_chat_state holds that file's lock from its read to its write, so no
// change is lost.
#pragma once

#include <string>

#include "client/records.h"

namespace quorvel {

class ScriptFunctionRegistry;

// "chat-" + the character name made safe for a file name + ".state".
std::string chatStateFileName(const std::string& character_name);

// The value stored under `key`, or the empty text.
std::string get_chat_state(const RefType& ref, const std::string& key);
// Stores `value` (also the empty text) under `key`.
void set_chat_state(const RefType& ref, const std::string& key, const std::string& value);

// Both at the whenever level.
void addChatStateScriptFunctions(ScriptFunctionRegistry& registry);

}  // namespace quorvel
