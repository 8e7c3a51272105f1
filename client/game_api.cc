#include "client/game_api.h"

#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <limits>

#include "base/console_line.h"
#include "base/exceptions.h"
#include "base/json_text.h"
#include "base/printed_value.h"
#include "client/raw_getters.h"
#include "base/settings.h"

namespace quorvel {

namespace {

void printApiFailure(const std::string& first_line, const std::string& body) {
  printLine(first_line + "\n  ===\n\n" + body + "\n\n  ===\n\n");
}

// The parsed forms of the last few status texts. A page's state check and
// scripts read one status text many times; each distinct text is parsed once
// while it stays among the last kKept. Safe for concurrent use.
class ParsedStatuses {
 public:
  // The text parsed, or null when it is not a JSON object.
  std::shared_ptr<const JsonValue> parse(const std::string& text) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const Entry& e : entries_) {
        if (e.text == text) return e.root;
      }
    }
    std::optional<JsonValue> json = readJson(text);
    if (!json || !json->isObject()) return nullptr;
    auto root = std::make_shared<const JsonValue>(std::move(*json));
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_front(Entry{text, root});
    if (entries_.size() > kKept) entries_.pop_back();
    return root;
  }

 private:
  static constexpr std::size_t kKept = 4;
  struct Entry {
    std::string text;
    std::shared_ptr<const JsonValue> root;
  };
  std::mutex mutex_;
  std::deque<Entry> entries_;
};

ParsedStatuses& parsedStatuses() {
  static ParsedStatuses* const cache = new ParsedStatuses();
  return *cache;
}

// The named object member of the status text, sharing the parsed text.
std::shared_ptr<const JsonValue> statusMember(const std::string& status_text, const char* member) {
  std::shared_ptr<const JsonValue> json = parsedStatuses().parse(status_text);
  if (!json) throw InternalError("Error parsing API status: not a JSON object");
  const JsonValue* found = json->findLast(member);
  if (!found || !found->isObject()) {
    throw InternalError(std::string("Error parsing API status: no \"") + member + "\" object");
  }
  return std::shared_ptr<const JsonValue>(json, found);
}

// A JSON number to the nearest integer, halves to the even one.
std::optional<std::int64_t> roundedNumber(const JsonValue& value) {
  if (value.kind() == JsonValue::Kind::Integer) return value.asInteger();
  if (value.kind() == JsonValue::Kind::Unsigned) return std::nullopt;  // above the signed range
  const double x = value.asDouble();
  if (!std::isfinite(x)) return std::nullopt;
  double r = std::floor(x);
  const double diff = x - r;
  if (diff > 0.5 || (diff == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
  // 2^63 is exactly representable; anything at or past it does not fit.
  if (r >= 9223372036854775808.0 || r < -9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(r);
}

}  // namespace

std::int64_t readApiInteger(const JsonValue& object, const std::string& member) {
  const InternalError failure("Error parsing API number " + member);
  const JsonValue* found = object.findLast(member);
  if (!found) throw failure;
  const JsonValue& value = *found;
  if (value.isNull()) return 0;
  if (value.isNumber()) {
    if (std::optional<std::int64_t> n = roundedNumber(value)) return *n;
    throw failure;
  }
  if (value.isString()) {
    if (std::optional<std::int64_t> n = safeRead<std::int64_t>(value.asString())) return *n;
    throw failure;
  }
  throw failure;
}

std::string readApiText(const JsonValue& object, const std::string& member) {
  const JsonValue* found = object.findLast(member);
  if (!found || !found->isString()) throw InternalError("Error parsing API text " + member);
  return found->asString();
}

std::string ApiInfo::name() const { return readApiText(*status_, "name"); }
std::int64_t ApiInfo::turnsplayed() const { return readApiInteger(*status_, "turnsplayed"); }
std::int64_t ApiInfo::current_ascension() const {
  const std::int64_t ascensions = readApiInteger(*status_, "ascensions");
  // The last ascension number has no next one.
  if (ascensions == std::numeric_limits<std::int64_t>::max()) {
    throw InternalError("Error parsing API number ascensions");
  }
  return ascensions + 1;
}
std::int64_t ApiInfo::daysthisrun() const { return readApiInteger(*status_, "daysthisrun"); }
std::string ApiInfo::pwd() const { return readApiText(*status_, "pwd"); }

std::string statusApiPath() {
  return "/api.php?what=status,inventory&for=quorvel+" + currentVersion() + "+by+Tessarin&format=json";
}

std::string itemApiPath(std::int64_t item_id) {
  return "/api.php?what=item&for=quorvel+" + currentVersion() + "+by+Tessarin&format=json&id=" +
         std::to_string(item_id);
}

std::string getStatus(const RefType& ref) { return getStatusAsync(ref)(); }

std::function<std::string()> getStatusAsync(const RefType& ref) {
  // The status query changes nothing in the game: it may go once more when
  // its connection closes under it.
  RefType own = ref;
  if (own.other_stuff.connection) own.other_stuff.connection->without_effect = true;
  std::function<std::string()> waiter = rawGetPageAsync(statusApiPath(), own);
  return [waiter] {
    std::string body = waiter();
    if (!parsedStatuses().parse(body)) {
      printApiFailure("Status+inventory API returned:", body);
      throw ApiPageException(body);
    }
    return body;
  };
}

ApiInfo parseApiInfo(const std::string& status_text) {
  ApiInfo info;
  info.status_ = statusMember(status_text, "status");
  return info;
}

ApiInfo getApiInfo(const RefType& ref) { return parseApiInfo(readstatus(ref)); }

JsonValue getCharStatusObj(const RefType& ref) { return *statusMember(readstatus(ref), "status"); }

JsonValue getInventoryObj(const RefType& ref) { return *statusMember(readstatus(ref), "inventory"); }

std::vector<std::pair<std::int64_t, std::int64_t>> inventoryCountsOf(const std::string& status_text) {
  const std::shared_ptr<const JsonValue> held = statusMember(status_text, "inventory");
  const JsonValue& inventory = *held;
  std::vector<std::pair<std::int64_t, std::int64_t>> counts;
  // Every member in order; of two of one item the later one wins where the
  // pairs become a table.
  for (const auto& [name, value] : inventory.members()) {
    const auto id = read_e<std::int64_t>(name);
    std::int64_t count = 0;
    if (value.isNumber()) {
      std::optional<std::int64_t> n = roundedNumber(value);
      if (!n) throw InternalError("Error parsing API inventory count of item " + name);
      count = *n;
    } else if (value.isString()) {
      count = read_e<std::int64_t>(value.asString());
    } else {
      throw InternalError("Error parsing API inventory count of item " + name);
    }
    counts.emplace_back(id, count);
  }
  return counts;
}

std::vector<std::pair<std::int64_t, std::int64_t>> getInventoryCounts(const RefType& ref) {
  return inventoryCountsOf(readstatus(ref));
}

std::function<JsonValue()> getApiItemidInfo(std::int64_t item_id, const RefType& ref) {
  std::function<std::string()> waiter = rawGetPageAsync(itemApiPath(item_id), ref);
  return [waiter] {
    std::string body = waiter();
    std::optional<JsonValue> json = readJson(body);
    if (!json) {
      printApiFailure("Item API returned:", body);
      throw ApiPageException(body);
    }
    return *json;
  };
}

}  // namespace quorvel
