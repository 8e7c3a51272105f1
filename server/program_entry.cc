#include "server/program_entry.h"

#include <sys/stat.h>

#include <cstdio>
#include <iostream>

#include "core/exceptions.h"
#include "core/printed_value.h"
#include "server/chat_handler.h"
#include "server/os_helpers.h"
#include "server/proxy_server.h"
#include "server/request_dispatch.h"

namespace quorvel {

int program_main() {
  return platform_main_wrapper([]() -> int {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    struct stat st;
    if (::stat("scripts/process-page.lua", &st) == 0 && S_ISREG(st.st_mode)) {
      std::cout << "Starting..." << std::endl;
    } else {
      std::cout << "WARNING: Trying to start without required files in the \"scripts\" directory." << std::endl;
      std::cout << "         Did you unzip the files correctly?" << std::endl;
    }
    std::optional<std::int64_t> port = 18481;
    if (auto text = getEnvSetting("QUORVEL_PORT")) port = safeRead<std::int64_t>(*text);
    int status = 0;
    try {
      run_proxy_server(handleRequest, handleChat, port);
    } catch (...) {
      std::cout << "mainError: " << displayCurrentException() << std::endl;
      status = 1;
    }
    std::cout << "Done! (main finished)" << std::endl;
    return status;
  });
}

}  // namespace quorvel
