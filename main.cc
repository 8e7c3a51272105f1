#include "server/program_entry.h"

int main() { return quorvel::program_main(); }
