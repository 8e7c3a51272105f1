/*
 * Finds or builds the shared state behind a browser's requests. Connections, status, state and
 * caches hang off one entry, which later lookups with the same key return as the same pointer. The
 * idle limit is read only while an entry is being built.
 */
#include "server/browser_sessions.h"

#include "client/connection_manager.h"
#include "base/exceptions.h"
#include "base/settings.h"
#include "client/records.h"

namespace quorvel {

// Unset or empty text gives 60 seconds. "1" and "86400" are accepted; "0" and "86401" throw.
std::chrono::seconds sessionIdleSetting() {
  std::optional<std::string> text = getEnvSetting("QUORVEL_SESSION_IDLE_SECONDS");
  if (!text || text->empty()) return std::chrono::seconds(60);
  std::optional<std::int64_t> seconds = safeRead<std::int64_t>(*text);
  if (!seconds || *seconds < 1 || *seconds > 86400) {
    throw UserError("QUORVEL_SESSION_IDLE_SECONDS must be a whole number of seconds from 1 to 86400, not " + *text);
  }
  return std::chrono::seconds(*seconds);
}

std::shared_ptr<ServerSessionType> SessionMap::lookup(const std::optional<std::string>& cookie,
                                                      const std::string& upstream_key) {
  // A missing session id is a key value too, so requests without one share an entry per upstream
  // key.
  SessionKey key{sessionIdFromCookie(cookie), upstream_key};
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = sessions_.find(key); it != sessions_.end()) return it->second;

  ConnectionManagerOptions options;
  options.release_after = sessionIdleSetting();
  auto entry = std::make_shared<ServerSessionType>();
  // Pages and chat get separate managers for the same upstream, and separate request times below,
  // which both start from the same moment.
  entry->page_connchan = makeConnChan(upstream_key, options);
  entry->chat_connchan = makeConnChan(upstream_key, options);
  auto data = std::make_shared<SessionDataType>();
  data->status_slot_cell = std::make_shared<SharedCell<StatusSlotPtr>>(std::make_shared<StatusSlot>(StatusValue{}));
  data->last_api_status = std::make_shared<SharedCell<std::optional<std::string>>>();
  const TimePoint created = std::chrono::system_clock::now();
  entry->chat_last_request_time = std::make_shared<SharedCell<TimePoint>>(created);
  entry->page_last_request_time = std::make_shared<SharedCell<TimePoint>>(created);
  data->item_data_cache = std::make_shared<SharedCell<std::shared_ptr<const ItemTables>>>();
  data->with_log_db = makeWithLogDb(log_runner_);
  data->with_state_db = makeWithStateDb(state_runner_);
  data->state_ref = std::make_shared<SharedCell<std::shared_ptr<const StateRef>>>();
  data->lua_script_cache = std::make_shared<SharedCell<LuaScriptCache>>();
  data->stored_server_state = std::make_shared<SharedCell<std::optional<std::string>>>();
  entry->session_data = data;
  // Inserted last, after everything that can throw on a bad setting, so a half-built entry is
  // never found by a later lookup.
  sessions_.emplace(key, entry);
  return entry;
}

}  // namespace quorvel
