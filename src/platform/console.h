// The standard streams as raw bytes. Safe from any thread.
#pragma once

#include <string_view>
#include <system_error>

// Writes all of `bytes` to standard output (1) or standard error (2),
// unbuffered. The system's error when a write fails; a closed pipe gives an
// error, never an ended process.
std::error_code write_standard_stream(int fd, std::string_view bytes);

// Whether standard input, output or error (0, 1, 2) is a terminal that shows
// colour escapes: isatty; on Windows a console, whose virtual-terminal
// processing is switched on here (false when it can't be).
bool is_terminal(int fd);
