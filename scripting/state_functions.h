// The script functions over the state tables: get_state, set_state and
// reset_fight_state. They map the statesets that scripts name onto the
// tables, refuse access while the character's state is not loaded, and turn
// an empty value into a removal. Run on the thread that runs the script.
#pragma once

#include <string>

#include "client/records.h"

namespace quorvel {

class ScriptFunctionRegistry;

// The value, or the empty text when absent. Statesets "fight" (day keys
// "fight." + name), "session", "day", "ascension", "character".
std::string get_state(const RefType& ref, const std::string& stateset, const std::string& name);
// Statesets "fight", "session", "day", "ascension"; the empty value removes.
void set_state(const RefType& ref, const std::string& stateset, const std::string& name, const std::string& value);

// get_state at automate, intercept, printer and process; set_state at
// automate, intercept and process; reset_fight_state at printer and process.
void addStateScriptFunctions(ScriptFunctionRegistry& registry);

}  // namespace quorvel
