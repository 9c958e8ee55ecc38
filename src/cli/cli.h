// The program's main function: parses the command line, builds the run
// context, runs one command and turns its failure into output and a status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

std::uint8_t cli_main(std::vector<std::string> args);
