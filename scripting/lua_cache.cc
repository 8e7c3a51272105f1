#include "scripting/lua_cache.h"

#include <memory>
#include <utility>

#include "client/records.h"
#include "client/text_logs.h"
#include "scripting/lua_setup.h"

namespace quorvel {

namespace {

using StateCell = LockedCell<std::shared_ptr<LuaInstance>>;

// The connection of the browser request whose script runs on this thread.
thread_local const ConnectionType* served_connection = nullptr;

// Makes `ref` the request served on this thread while a script runs for it;
// a script run inside another (process-page.lua under submit_page) restores
// the outer one when it ends.
class ServedRequestScope {
 public:
  explicit ServedRequestScope(const RefType& ref) : previous_(served_connection) {
    served_connection = ref.other_stuff.connection ? &*ref.other_stuff.connection : nullptr;
  }
  ~ServedRequestScope() { served_connection = previous_; }
  ServedRequestScope(const ServedRequestScope&) = delete;
  ServedRequestScope& operator=(const ServedRequestScope&) = delete;

 private:
  const ConnectionType* previous_;
};

ScriptOutcome<std::unique_ptr<LuaInstance>> timedSetup(const std::string& level, const std::string& path,
                                                       const RefType& ref) {
  return log_time_interval(ref, "setup lua instance: " + path + "|" + level,
                           [&] { return setup_lua_instance(level, path, ref); });
}

// Holds a state taken out of its cell and puts it back however the call ends.
class TakenState {
 public:
  explicit TakenState(std::shared_ptr<StateCell> cell) : cell_(std::move(cell)), instance_(cell_->take()) {}
  ~TakenState() { cell_->put(std::move(instance_)); }
  TakenState(const TakenState&) = delete;
  TakenState& operator=(const TakenState&) = delete;
  lua_State* state() const { return instance_->state(); }

 private:
  std::shared_ptr<StateCell> cell_;
  std::shared_ptr<LuaInstance> instance_;
};

ScriptOutcome<ScriptResults> runFresh(const std::string& level, const std::string& path, const RefType& ref,
                                      const LuaStateAction& action) {
  auto made = timedSetup(level, path, ref);
  if (!made.ok()) return made.failure();
  // A state whose action failed is closed too (by the unique_ptr), just not timed.
  std::unique_ptr<LuaInstance> instance = std::move(made.value());
  ScriptOutcome<ScriptResults> result = action(instance->state());
  log_time_interval(ref, "close lua", [&] { instance.reset(); });
  return result;
}

ScriptOutcome<ScriptResults> runCached(const std::string& level, const std::string& path, const RefType& ref,
                                       const LuaStateAction& action) {
  SharedCell<LuaScriptCache>& cache = *ref.session_data().lua_script_cache;
  const LuaScriptCache::key_type key{path, level};
  std::shared_ptr<StateCell> entry = cache.read([&key](const LuaScriptCache& map) -> std::shared_ptr<StateCell> {
    auto it = map.find(key);
    return it != map.end() ? it->second : nullptr;
  });
  if (!entry) {
    auto made = timedSetup(level, path, ref);
    if (!made.ok()) return made.failure();
    auto fresh = std::make_shared<StateCell>(std::shared_ptr<LuaInstance>(std::move(made.value())));
    // Adding is one atomic step on the map: when another call of this key
    // stored a state meanwhile, that one is used and ours closes here, so
    // one key never has two states in use.
    cache.update([&](LuaScriptCache map) {
      entry = map.emplace(key, fresh).first->second;
      return map;
    });
  }
  TakenState taken(entry);
  return action(taken.state());
}

}  // namespace

ScriptOutcome<ScriptResults> lua_instance_cache(const std::string& level, const std::string& path, const RefType& ref,
                                                const LuaStateAction& action) {
  ServedRequestScope served(ref);
  if (level == "whenever" || canReadState(ref)) return runCached(level, path, ref, action);
  return runFresh(level, path, ref, action);
}

RefType servedRequestContext(const RefType& setup) {
  const ConnectionType* served = served_connection;
  if (!served || !setup.other_stuff.connection) return setup;
  const ConnectionType& own = *setup.other_stuff.connection;
  if (own.cookie == served->cookie && own.user_agent == served->user_agent) return setup;
  RefType out = setup;
  out.other_stuff.connection->cookie = served->cookie;
  out.other_stuff.connection->user_agent = served->user_agent;
  return out;
}

void clear_lua_script_cache(SessionDataType& session) {
  // The old map is dropped outside the cell's lock: closing a state runs its
  // finalizers, which must not run while the cell is locked.
  LuaScriptCache old = session.lua_script_cache->get();
  session.lua_script_cache->set(LuaScriptCache{});
}

}  // namespace quorvel
