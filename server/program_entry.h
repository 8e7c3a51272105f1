// The program entry: prepares the process, checks that the scripts seem to
// be in place, reads the port and runs the server main.
#pragma once

namespace quorvel {

// 0 after a normal shutdown; 1 after a "mainError: " line.
int program_main();

}  // namespace quorvel
