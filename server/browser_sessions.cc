#include "server/browser_sessions.h"

#include <algorithm>
#include <vector>

#include "client/connection_manager.h"
#include "client/records.h"

namespace quorvel {

SessionMap::Clock::time_point SessionMap::now() const { return options_.clock ? options_.clock() : Clock::now(); }

std::size_t SessionMap::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.size();
}

std::vector<std::shared_ptr<ServerSessionType>> SessionMap::takeIdleBeyondCap(Clock::time_point now) {
  std::vector<std::shared_ptr<ServerSessionType>> dropped;
  if (sessions_.size() < options_.max_sessions) return dropped;
  std::vector<std::map<SessionKey, Kept>::iterator> idle;
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
    if (now - it->second.last_request >= options_.idle) idle.push_back(it);
  const std::size_t excess = sessions_.size() - options_.max_sessions + 1;
  const std::size_t count = std::min(excess, idle.size());
  std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(count), idle.end(),
                    [](const auto& a, const auto& b) { return a->second.last_request < b->second.last_request; });
  for (std::size_t i = 0; i < count; ++i) {
    dropped.push_back(std::move(idle[i]->second.session));
    sessions_.erase(idle[i]);
  }
  return dropped;
}

std::shared_ptr<ServerSessionType> SessionMap::lookup(const std::optional<std::string>& cookie,
                                                      const std::string& upstream_key) {
  SessionKey key{sessionIdFromCookie(cookie), upstream_key};
  // Dropped sessions are let go after the lock: closing their Lua states
  // may run script code.
  std::vector<std::shared_ptr<ServerSessionType>> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point at = now();
  if (auto it = sessions_.find(key); it != sessions_.end()) {
    it->second.last_request = at;
    return it->second.session;
  }

  ConnectionManagerOptions options;
  options.release_after = options_.idle;
  options.reply_time_limit = gameReplyTimeLimitSetting();
  auto entry = std::make_shared<ServerSessionType>();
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
  dropped = takeIdleBeyondCap(at);
  sessions_.emplace(key, Kept{entry, at});
  return entry;
}

}  // namespace quorvel
