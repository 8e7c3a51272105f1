#include "base/threads.h"

#include <iostream>
#include <thread>

#include "base/exceptions.h"

namespace quorvel {

void startThread(std::string what, std::function<void()> body) {
  std::thread([what = std::move(what), body = std::move(body)] {
    try {
      body();
    } catch (...) {
      // A thread's failure goes to standard error, apart from the standard-output lines of printLine.
      std::cerr << what << ": " << displayCurrentException() << std::endl;
    }
  }).detach();
}

}  // namespace quorvel
