#include "server/program_entry.h"
#include "base/settings.h"

#include <sys/stat.h>

#include <cstdio>

#include "base/console_line.h"
#include "base/exceptions.h"
#include "base/printed_value.h"
#include "client/connection_manager.h"
#include "gamedata/remote_fetch.h"
#include "http/request_builder.h"
#include "http/tls_client.h"
#include "server/browser_sessions.h"
#include "server/start_settings.h"
#include "server/chat_handler.h"
#include "base/os_helpers.h"
#include "server/proxy_server.h"
#include "server/request_dispatch.h"

namespace quorvel {

namespace {

// Every setting with a range is read once before the server starts, so that a
// bad value ends start-up naming itself instead of failing every page later.
// Each reader raises for its own bad value.
void checkRangedSettings() {
  sessionIdleSetting();
  maxSessionsSetting();
  browserWriteLimitSetting();
  gameReplyTimeLimitSetting();
  currentFetchLimits();
  tlsSettings();
  upstreamProxy();
}

}  // namespace

int program_main() {
  return platform_main_wrapper([]() -> int {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    struct stat st;
    if (::stat("scripts/process-page.lua", &st) == 0 && S_ISREG(st.st_mode)) {
      printLine("Starting...");
    } else {
      printLine("WARNING: Trying to start without required files in the \"scripts\" directory.");
      printLine("         Did you unzip the files correctly?");
    }
    std::optional<std::int64_t> port = 18481;
    if (auto text = getEnvSetting("QUORVEL_PORT")) port = safeRead<std::int64_t>(*text);
    int status = 0;
    try {
      checkRangedSettings();
      run_proxy_server(handleRequest, handleChat, port);
    } catch (...) {
      printLine(std::string("mainError: ") + displayCurrentException());
      status = 1;
    }
    printLine("Done! (main finished)");
    return status;
  });
}

}  // namespace quorvel
