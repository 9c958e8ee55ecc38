// The program's main function: parses the command line, builds the run
// context, runs one command and turns its failure into output and a status.
#pragma once

#include <cstdint>

std::uint8_t cli_main(int argc, char** argv);
