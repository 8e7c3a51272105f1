// The state check and the status getter of the page road.
#pragma once

#include <string>
#include <utility>

#include "client/records.h"

namespace quorvel {

// The page road's page operations, in field order.
std::shared_ptr<const ProcessingRefStuff> pageRoadOperations();

// Installs the page road's operations and finds out whether the character's
// state can be read: obtains the current page's status and loads the state
// tables for it. Never fails: a failure is printed as "loadstate exception: "
// and yields a context whose state_valid is false.
RefType stateCheck(const RefType& ref);

// The status action of the session's current status slot: running it takes
// the slot, fetches the game-API status when the slot still holds none
// (storing it in last_api_status too), puts the slot back and yields the
// pair. Obtaining the action neither takes the slot nor waits. The wait for
// the slot ends at its due time and a margin; once a fetch of the slot's
// status failed or its wait ran out, every later run fails at once with it.
std::function<std::pair<std::string, std::string>()> pageStatusGetter(const RefType& ref, const std::string& label);

}  // namespace quorvel
