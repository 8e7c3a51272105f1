/*
 * Joins text and line feed first, so that one insertion carries both.
 */
#include "base/console_line.h"

#include <iostream>
#include <string>

namespace quorvel {

void printLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::cout << line << std::flush;
}

}  // namespace quorvel
