// The standard streams. Every text the program writes to standard output or
// standard error goes through here, written whole: on a Windows console as
// UTF-16 (a console shows that whatever its code page), everywhere else
// (pipes, files, the null device, every POSIX terminal) as the UTF-8 bytes
// unchanged. Safe from any thread.
#pragma once

#include <string_view>
#include <system_error>

// Writes all of `text` to standard output (1) or standard error (2),
// unbuffered. The system's error when a write fails; a closed pipe gives an
// error, never an ended process.
std::error_code write_standard_stream(int fd, std::string_view text);

// write_standard_stream for the texts whose failed write changes nothing (a
// closed pipe, a full disk): results, warnings and errors. The error is
// dropped, and the command's outcome doesn't depend on it.
inline void write_stdout(std::string_view text) { (void)write_standard_stream(1, text); }
inline void write_stderr(std::string_view text) { (void)write_standard_stream(2, text); }

// Whether standard input, output or error (0, 1, 2) is a terminal that shows
// colour escapes: isatty; on Windows a console, whose virtual-terminal
// processing is switched on here (false when it can't be).
bool is_terminal(int fd);
