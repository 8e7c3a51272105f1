#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "server/program_entry.h"

namespace {

// Every page passes through several buffers of its size. With glibc's
// defaults a buffer of 128 KB or more is mapped and unmapped each time, and
// freed memory is handed back to the system and faulted in again on the next
// page; keeping both on the heap makes later pages reuse the same memory.
void tuneAllocator() {
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_ARENA_MAX, 4);
}

}  // namespace

int main() {
  tuneAllocator();
  int status = quorvel::program_main();
  // Detached threads (workers, connection managers) are still running; the
  // process ends with them here, without running static destructors under
  // their feet. Every stream is flushed first.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
