#include "persistence/state_copy.h"

#include <iostream>
#include <tuple>

#include "base/exceptions.h"
#include "client/game_api.h"
#include "base/printed_value.h"
#include "client/raw_getters.h"
#include "base/text.h"
#include "base/settings.h"

namespace quorvel {

namespace {

std::shared_ptr<const StateRef> loadedState(const RefType& ref) {
  auto state = getStateRef(ref).get();
  if (!state) throw InternalError("State tables not loaded");
  return state;
}

}  // namespace

std::string actionBarFetchPath() {
  return "/actionbar.php?action=fetch&for=quorvel+" + currentVersion() + "+by+Tessarin&format=json";
}

StateTable mirroredDayTable(const StateTable& day) {
  StateTable out;
  for (const auto& [key, value] : day)
    if (!isFightKey(key)) out.emplace_hint(out.end(), key, value);
  return out;
}

std::string uploadSnapshot(const StateTables& tables) {
  return show(std::make_tuple(tables.character, tables.ascension, mirroredDayTable(tables.day)));
}

nlohmann::ordered_json makeStateJSON(const RefType& ref) {
  ApiInfo info = getApiInfo(ref);
  auto state = loadedState(ref);
  const StateTables& tables = state->tables;
  nlohmann::ordered_json copy = nlohmann::ordered_json::object();
  copy["character"] = {{"name", info.name()}, {"state", show(tables.character)}};
  copy["ascension"] = {{"ascension", std::to_string(info.current_ascension())}, {"state", show(tables.ascension)}};
  copy["day"] = {
      {"ascension-day", std::to_string(info.current_ascension()) + "-" + std::to_string(info.daysthisrun())},
      {"state", show(mirroredDayTable(tables.day))}};
  copy["timestamp"] = {{"turnsplayed", std::to_string(info.turnsplayed())}};
  return copy;
}

void storeStateOnServer(const RefType& ref) {
  auto state = loadedState(ref);
  std::string snapshot = uploadSnapshot(state->tables);
  auto& stored = ref.session_data().stored_server_state;
  if (stored->get() == snapshot) return;

  ApiInfo info = getApiInfo(ref);
  std::string fetched = rawGetPage(actionBarFetchPath(), ref);
  nlohmann::ordered_json copy = makeStateJSON(ref);

  auto bar = nlohmann::ordered_json::parse(fetched, nullptr, false);
  if (bar.is_discarded() || !bar.is_object()) throw InternalError("Action bar data is not a JSON object");
  nlohmann::ordered_json updated = nlohmann::ordered_json::object();
  for (auto it = bar.begin(); it != bar.end(); ++it)
    if (it.key() != "quorvel state") updated[it.key()] = std::move(it.value());
  updated["quorvel state"] = std::move(copy);
  std::string text = updated.dump();

  Params form = {{"action", "set"},
                 {"for", "quorvel " + currentVersion() + " by Tessarin"},
                 {"format", "json"},
                 {"bar", text},
                 {"pwd", info.pwd()}};
  rawPostPage("/actionbar.php", form, ref);
  std::cout << ("stored settings on server (" + std::to_string(text.size()) + " bytes.)\n") << std::flush;
  stored->set(snapshot);
}

}  // namespace quorvel
