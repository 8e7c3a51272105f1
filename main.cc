#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "server/program_entry.h"

int main() {
  int status = quorvel::program_main();
  // Detached threads (workers, connection managers) are still running; the
  // process ends with them here, without running static destructors under
  // their feet. Every stream is flushed first.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
