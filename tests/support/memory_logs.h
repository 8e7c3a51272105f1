// Program-wide request-context parts for tests whose logs stay in memory.
#pragma once

#include <memory>

#include "client/records.h"

namespace quorvel::testing {

// Fresh global stuff whose four text logs (files downloaded, timing, Lua,
// HTTP) keep their lines in memory.
std::shared_ptr<GlobalRefStuff> globalsWithMemoryLogs();

}  // namespace quorvel::testing
