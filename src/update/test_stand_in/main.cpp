// Stands in for kiv in the update tests: writes the arguments it was started
// with, joined by blanks and ended by a line feed, to the file named after its
// own path with ".started" added, so a test sees what a detached start passed.
#include <fstream>
#include <string>

#include "platform/command_line.h"
#include "platform/paths.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = command_line_arguments(argc, argv);
  std::string line;
  for (std::size_t i = 1; i < args.size(); ++i) line += (i > 1 ? " " : "") + args[i];
  const auto self = executable_path();
  if (!self) return 1;
  std::filesystem::path marker = *self;
  marker += ".started";
  std::ofstream(marker, std::ios::binary) << line + "\n";
  return 0;
}
