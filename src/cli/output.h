// Writing to the standard streams. A write that fails (a closed pipe, a full
// disk) is dropped: the program's result does not depend on it, and SIGPIPE
// is ignored at start-up so it cannot end the process either.
#pragma once

#include <string_view>

void write_stdout(std::string_view text);
void write_stderr(std::string_view text);
