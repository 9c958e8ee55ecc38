/*
 * Returns argv as it stands, the program first.
 */
#include "platform/command_line.h"

std::vector<std::string> command_line_arguments(int argc, char** argv) { return {argv, argv + argc}; }
