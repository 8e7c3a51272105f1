#include "client/game_api.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "base/exceptions.h"
#include "base/printed_value.h"
#include "client/raw_getters.h"
#include "base/settings.h"

namespace quorvel {

namespace {

using Json = nlohmann::ordered_json;

void printApiFailure(const std::string& first_line, const std::string& body) {
  const std::string text = first_line + "\n  ===\n\n" + body + "\n\n  ===\n\n\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::optional<Json> parseJson(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

Json statusMember(const std::string& status_text, const char* member) {
  std::optional<Json> json = parseJson(status_text);
  if (!json || !json->is_object()) throw InternalError("Error parsing API status: not a JSON object");
  auto it = json->find(member);
  if (it == json->end() || !it->is_object()) {
    throw InternalError(std::string("Error parsing API status: no \"") + member + "\" object");
  }
  return *it;
}

// A JSON number to the nearest integer, halves to the even one.
std::optional<std::int64_t> roundedNumber(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  const double x = value.get<double>();
  if (!std::isfinite(x)) return std::nullopt;
  double r = std::floor(x);
  const double diff = x - r;
  if (diff > 0.5 || (diff == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
  // 2^63 is exactly representable; anything at or past it does not fit.
  if (r >= 9223372036854775808.0 || r < -9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(r);
}

}  // namespace

std::int64_t readApiInteger(const Json& object, const std::string& member) {
  const InternalError failure("Error parsing API number " + member);
  auto it = object.find(member);
  if (it == object.end()) throw failure;
  const Json& value = *it;
  if (value.is_null()) return 0;
  if (value.is_number()) {
    if (std::optional<std::int64_t> n = roundedNumber(value)) return *n;
    throw failure;
  }
  if (value.is_string()) {
    if (std::optional<std::int64_t> n = safeRead<std::int64_t>(value.get<std::string>())) return *n;
    throw failure;
  }
  throw failure;
}

std::string readApiText(const Json& object, const std::string& member) {
  auto it = object.find(member);
  if (it == object.end() || !it->is_string()) throw InternalError("Error parsing API text " + member);
  return it->get<std::string>();
}

std::string ApiInfo::name() const { return readApiText(*status_, "name"); }
std::int64_t ApiInfo::turnsplayed() const { return readApiInteger(*status_, "turnsplayed"); }
std::int64_t ApiInfo::current_ascension() const { return readApiInteger(*status_, "ascensions") + 1; }
std::int64_t ApiInfo::daysthisrun() const { return readApiInteger(*status_, "daysthisrun"); }
std::string ApiInfo::pwd() const { return readApiText(*status_, "pwd"); }

std::string statusApiPath() {
  return "/api.php?what=status,inventory&for=quorvel+" + currentVersion() + "+by+Tessarin&format=json";
}

std::string itemApiPath(std::int64_t item_id) {
  return "/api.php?what=item&for=quorvel+" + currentVersion() + "+by+Tessarin&format=json&id=" +
         std::to_string(item_id);
}

std::string getStatus(const RefType& ref) {
  std::string body = rawGetPageDirect(statusApiPath(), ref);
  std::optional<Json> json = parseJson(body);
  if (!json || !json->is_object()) {
    printApiFailure("Status+inventory API returned:", body);
    throw ApiPageException(body);
  }
  return body;
}

ApiInfo parseApiInfo(const std::string& status_text) {
  ApiInfo info;
  info.status_ = std::make_shared<const Json>(statusMember(status_text, "status"));
  return info;
}

ApiInfo getApiInfo(const RefType& ref) { return parseApiInfo(readstatus(ref)); }

nlohmann::ordered_json getCharStatusObj(const RefType& ref) { return statusMember(readstatus(ref), "status"); }

nlohmann::ordered_json getInventoryObj(const RefType& ref) { return statusMember(readstatus(ref), "inventory"); }

std::vector<std::pair<std::int64_t, std::int64_t>> inventoryCountsOf(const std::string& status_text) {
  const Json inventory = statusMember(status_text, "inventory");
  std::vector<std::pair<std::int64_t, std::int64_t>> counts;
  for (auto it = inventory.begin(); it != inventory.end(); ++it) {
    const auto id = read_e<std::int64_t>(it.key());
    const Json& value = it.value();
    std::int64_t count = 0;
    if (value.is_number()) {
      std::optional<std::int64_t> n = roundedNumber(value);
      if (!n) throw InternalError("Error parsing API inventory count of item " + it.key());
      count = *n;
    } else if (value.is_string()) {
      count = read_e<std::int64_t>(value.get<std::string>());
    } else {
      throw InternalError("Error parsing API inventory count of item " + it.key());
    }
    counts.emplace_back(id, count);
  }
  return counts;
}

std::vector<std::pair<std::int64_t, std::int64_t>> getInventoryCounts(const RefType& ref) {
  return inventoryCountsOf(readstatus(ref));
}

std::function<nlohmann::ordered_json()> getApiItemidInfo(std::int64_t item_id, const RefType& ref) {
  std::function<std::string()> waiter = rawGetPageAsync(itemApiPath(item_id), ref);
  return [waiter] {
    std::string body = waiter();
    std::optional<Json> json = parseJson(body);
    if (!json) {
      printApiFailure("Item API returned:", body);
      throw ApiPageException(body);
    }
    return *json;
  };
}

}  // namespace quorvel
