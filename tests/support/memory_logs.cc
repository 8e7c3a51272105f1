/*
 * Builds a new GlobalRefStuff on each call, with four separately made in-memory logs and its other
 * fields at their defaults.
 */
#include "tests/support/memory_logs.h"

#include "client/text_logs.h"

namespace quorvel::testing {

std::shared_ptr<GlobalRefStuff> globalsWithMemoryLogs() {
  auto global = std::make_shared<GlobalRefStuff>();
  global->files_downloaded_log = TextLog::inMemory();
  global->timing_log = TextLog::inMemory();
  global->lua_log = TextLog::inMemory();
  global->http_log = TextLog::inMemory();
  return global;
}

}  // namespace quorvel::testing
