// The game's JSON interface at /api.php: the status query, its reading into
// ApiInfo, and item queries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json_value.h"
#include "client/records.h"

namespace quorvel {

// The facts of one status text. Each field is read from the "status" object
// when it is used, so an unreadable member fails only the callers that use
// it: text fields fail with InternalError "Error parsing API text <member>",
// whole numbers with "Error parsing API number <member>" (also when the
// number is out of range, as an "ascensions" without a next one). Of two
// members of one name the last counts, as scripts see the status. Texts are
// bytes, UTF-8 or not. Values are immutable and cheap to copy.
class ApiInfo {
 public:
  std::string name() const;
  std::int64_t turnsplayed() const;
  std::int64_t current_ascension() const;  // "ascensions" + 1
  std::int64_t daysthisrun() const;
  std::string pwd() const;

 private:
  friend ApiInfo parseApiInfo(const std::string& status_text);
  std::shared_ptr<const JsonValue> status_;  // the "status" object
};

// The status path: "/api.php?what=status,inventory&for=quorvel+<version>+by+Tessarin&format=json".
std::string statusApiPath();
std::string itemApiPath(std::int64_t item_id);

// Fetches the status text with rawGetPageDirect; a body that is not a JSON
// object is printed ("Status+inventory API returned: ...") and raised as
// ApiPageException.
std::string getStatus(const RefType& ref);
// getStatus with the request queued at once; the returned action waits for
// the reply and checks it as getStatus does. It may be run repeatedly.
std::function<std::string()> getStatusAsync(const RefType& ref);

// Fails with InternalError when the text is not a JSON object with a
// "status" object.
ApiInfo parseApiInfo(const std::string& status_text);
// parseApiInfo(readstatus(ref)).
ApiInfo getApiInfo(const RefType& ref);

JsonValue getCharStatusObj(const RefType& ref);
JsonValue getInventoryObj(const RefType& ref);
// (item id, count) per member of "inventory", in member order.
std::vector<std::pair<std::int64_t, std::int64_t>> getInventoryCounts(const RefType& ref);
std::vector<std::pair<std::int64_t, std::int64_t>> inventoryCountsOf(const std::string& status_text);

// Starts the item query at once; the returned action waits for the reply and
// yields it parsed (any JSON kind), or prints "Item API returned: ..." and
// raises ApiPageException. It may be run repeatedly.
std::function<JsonValue()> getApiItemidInfo(std::int64_t item_id, const RefType& ref);

// The integer reading rule of the API members: a number rounded half to
// even, a string read as an integer, null as 0; anything else fails with
// InternalError "Error parsing API number <member>". The last member of the
// name counts.
std::int64_t readApiInteger(const JsonValue& object, const std::string& member);
std::string readApiText(const JsonValue& object, const std::string& member);

}  // namespace quorvel
