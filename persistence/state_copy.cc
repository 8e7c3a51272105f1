/*
 * Mirrors the state tables into the game server's action-bar data. storeStateOnServer prints the
 * mirrored tables and compares the text with the one kept for the session; on a difference it
 * fetches the action-bar JSON, swaps in a fresh copy from makeStateJSON and posts the whole back.
 * The new text is remembered last, which makes a failed upload count as not done.
 */
#include "persistence/state_copy.h"

#include <tuple>

#include "base/console_line.h"
#include "base/exceptions.h"
#include "client/game_api.h"
#include "base/json_text.h"
#include "base/printed_value.h"
#include "client/raw_getters.h"
#include "base/text.h"
#include "base/settings.h"

namespace quorvel {

namespace {

// The returned pointer keeps this state alive for the caller, even if the session moves on to
// another one meanwhile.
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
  return day.filtered([](const std::string& key) { return !isFightKey(key); });
}

// Changes to the session table or to fight keys leave this text the same and so cause no upload.
std::string uploadSnapshot(const StateTables& tables) {
  return show(std::make_tuple(tables.character, tables.ascension, mirroredDayTable(tables.day)));
}

JsonValue makeStateJSON(const RefType& ref) {
  ApiInfo info = getApiInfo(ref);
  auto state = loadedState(ref);
  const StateTables& tables = state->tables;
  // The tables are labelled with the identity they were loaded for, not with
  // the status: on the page that crosses a day they are still the old day's.
  const StateIdentity& identity = state->identity;
  // Also the first half of the day label: ascension 12 on day 3 gives "12-3".
  const std::string ascension = std::to_string(identity.ascension_number);
  return JsonValue::object({
      {"character", JsonValue::object({{"name", identity.character_name}, {"state", show(tables.character)}})},
      {"ascension", JsonValue::object({{"ascension", ascension}, {"state", show(tables.ascension)}})},
      {"day", JsonValue::object({{"ascension-day", ascension + "-" + std::to_string(identity.day_number)},
                                 {"state", show(mirroredDayTable(tables.day))}})},
      {"timestamp", JsonValue::object({{"turnsplayed", std::to_string(info.turnsplayed())}})},
  });
}

void storeStateOnServer(const RefType& ref) {
  auto state = loadedState(ref);
  std::string snapshot = uploadSnapshot(state->tables);
  auto& stored = ref.session_data().stored_server_state;
  if (stored->get() == snapshot) return;

  ApiInfo info = getApiInfo(ref);
  std::string fetched = rawGetPage(actionBarFetchPath(), ref);
  JsonValue copy = makeStateJSON(ref);

  std::optional<JsonValue> bar = readJson(fetched);
  // Stopping here means nothing is posted over action-bar data that could not be understood.
  if (!bar || !bar->isObject()) throw InternalError("Action bar data is not a JSON object");
  // The old copy is removed before the new one is appended, so copies do not pile up with each
  // upload.
  bar->erase("quorvel state");
  bar->members().emplace_back("quorvel state", std::move(copy));
  std::string text = writeJson(*bar);

  Params form = {{"action", "set"},
                 {"for", "quorvel " + currentVersion() + " by Tessarin"},
                 {"format", "json"},
                 {"bar", text},
                 {"pwd", info.pwd()}};
  rawPostPage("/actionbar.php", form, ref);
  printLine("stored settings on server (" + std::to_string(text.size()) + " bytes.)");
  // Must follow the post: set earlier, a failed post would make the next call with the same tables
  // return at the comparison above.
  stored->set(snapshot);
}

}  // namespace quorvel
