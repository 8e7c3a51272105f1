/*
 * Weighs the state copy held by the game server against the loaded tables and takes over the
 * sections that fit. loadServerState fetches and parses the action-bar data, loadStateJSON picks
 * sections into local values and swaps them into the state cell in one update, and
 * storeLoadedSettings then writes memory to the database. Whatever is needed from the copy is read
 * before the cell is touched, so a malformed copy raises an error and changes nothing. The state
 * tables have to be loaded first.
 */
#include "persistence/state_takeback.h"

#include <sqlite3.h>

#include <map>
#include <vector>

#include "base/console_line.h"
#include "base/exceptions.h"
#include "client/game_api.h"
#include "base/json_text.h"
#include "base/printed_value.h"
#include "client/raw_getters.h"
#include "persistence/character_db.h"
#include "persistence/state_copy.h"
#include "persistence/state_tables.h"

namespace quorvel {

namespace {

// The copy read as an object of objects of strings; the first member of a
// name counts.
using Section = std::map<std::string, std::string>;
using Sections = std::map<std::string, Section>;

Sections readSections(const JsonValue& copy) {
  if (!copy.isObject()) throw InternalError("State copy is not an object of objects of strings");
  Sections sections;
  for (const auto& [name, value] : copy.members()) {
    if (!value.isObject()) throw InternalError("State copy is not an object of objects of strings");
    Section section;
    for (const auto& [key, text] : value.members()) {
      if (!text.isString()) throw InternalError("State copy is not an object of objects of strings");
      section.emplace(key, text.asString());
    }
    sections.emplace(name, std::move(section));
  }
  return sections;
}

// The returned reference points into `sections`, which must outlive it. A missing section or
// member is an error, not an empty text.
const std::string& member(const Sections& sections, const std::string& section, const std::string& name) {
  auto s = sections.find(section);
  if (s == sections.end()) throw InternalError("State copy has no section " + section);
  auto m = s->second.find(name);
  if (m == s->second.end()) throw InternalError("State copy has no member " + name + " in " + section);
  return m->second;
}

StateTable stateMember(const Sections& sections, const std::string& section) {
  auto table = safeRead<StringMap>(member(sections, section, "state"));
  if (!table) throw InternalError("Unreadable state in the state copy section " + section);
  return *table;
}

void say(const std::string& line) { printLine(line); }

}  // namespace

std::optional<std::string> loadServerState(const RefType& ref) {
  std::string fetched = rawGetPage(actionBarFetchPath(), ref);
  std::optional<JsonValue> bar = readJson(fetched);
  if (!bar || !bar->isObject()) {
    say("Error loading actionbar data:\n\n" + fetched + "\n");
    throw StateException();
  }
  // Without the member nothing is applied and storeLoadedSettings does not run, unlike a copy that
  // is present but rejected, after which the tables are still rewritten.
  const JsonValue* found = bar->findFirst("quorvel state");
  if (!found) return std::nullopt;
  return loadStateJSON(ref, *found);
}

std::string loadStateJSON(const RefType& ref, const JsonValue& copy) {
  std::optional<std::string> mark = getState(ref, "character", "turnsplayed last state change");
  ApiInfo info = getApiInfo(ref);
  if (!getStateRef(ref).get()) throw InternalError("State tables not loaded");
  Sections sections = readSections(copy);

  std::vector<std::string> taken;
  std::optional<StateTable> character, ascension, day;
  if (!sections.count("timestamp")) {
    say("no turnsplayed timestamp for server settings");
  } else {
    auto server_turns = safeRead<long long>(member(sections, "timestamp", "turnsplayed"));
    if (!server_turns) throw InternalError("Unreadable turnsplayed in the state copy");
    // A mark that is missing or not a number leaves `local_mark` empty, and the copy then counts
    // as recent.
    std::optional<long long> local_mark = mark ? safeRead<long long>(*mark) : std::nullopt;
    // Appended piece by piece: g++ 12 warns (-Wrestrict, a false positive) on
    // a chain of temporaries that starts with a literal.
    std::string pair = "(";
    pair += show(*server_turns);
    pair += ',';
    pair += show(mark);
    pair += ')';
    // Equal turns favour the server: with a local mark of 100, a copy at 100 is taken and one at
    // 99 is old.
    if (local_mark && *server_turns < *local_mark) {
      say("server settings are old " + pair);
    } else {
      say("server settings are recent " + pair);
      say("loading character state");
      // Each section is looked at once the one around it has matched, so a day is never taken
      // without its ascension. On day 3 of ascension 12 the day section must say "12-3".
      if (member(sections, "character", "name") == info.name()) {
        character = stateMember(sections, "character");
        taken.push_back("character");
        say("loading ascension state");
        // An ascension number that cannot be read counts as a different ascension, while a missing
        // member raises an error.
        auto copy_ascension = safeRead<long long>(member(sections, "ascension", "ascension"));
        if (copy_ascension && *copy_ascension == info.current_ascension()) {
          ascension = stateMember(sections, "ascension");
          taken.push_back("ascension");
          say("loading day state");
          std::string today = std::to_string(info.current_ascension()) + "-" + std::to_string(info.daysthisrun());
          if (member(sections, "day", "ascension-day") == today) {
            day = stateMember(sections, "day");
            taken.push_back("day");
          }
        }
      }
    }
  }

  if (character) {
    getStateRef(ref).update([&](const std::shared_ptr<const StateRef>& current) -> std::shared_ptr<const StateRef> {
      if (!current) throw InternalError("State tables not loaded");
      // Starting from the current value carries over the identity and the request and session
      // tables, which the copy does not replace.
      auto next = std::make_shared<StateRef>(*current);
      next->tables.character = *character;
      if (ascension) next->tables.ascension = *ascension;
      if (day) next->tables.day = *day;
      return next;
    });
  }
  storeLoadedSettings(ref);
  if (taken.empty()) taken.push_back("Nothing");
  return show(taken);
}

void storeLoadedSettings(const RefType& ref) {
  auto state = getStateRef(ref).get();
  if (!state) throw InternalError("State tables not loaded");
  // The action holds its own pointer to the snapshot, so the three tables written belong to one
  // state even when the cell is replaced meanwhile.
  runDbActionAndWait<bool>(ref.session_data().with_state_db, ref, [state](Database& db) {
    // Begun IMMEDIATE, so that another process's write lock is waited for
    // under the busy timeout rather than failing the first write at once.
    dbWriteTransaction(db, [&] {
      for (const char* type : {"character", "ascension", "day"}) {
        std::string name = stateTableNameFor(state->identity, type);
        const StateTable& table = type == std::string("character")   ? state->tables.character
                                  : type == std::string("ascension") ? state->tables.ascension
                                                                     : state->tables.day;
        // The table may not exist yet, as on a new day, and the DELETE would fail on it.
        dbExecute(db, createStateTableSql(name), {});
        // Emptying first drops rows whose key memory no longer has; INSERT OR REPLACE alone would
        // leave them.
        dbExecute(db, "DELETE FROM " + name + ";", {});
        for (const auto& [key, value] : table) dbExecute(db, insertStateRowSql(name), {key, value});
      }
    });
    printLine("storing loaded settings.");
    return true;
  });
}

}  // namespace quorvel
