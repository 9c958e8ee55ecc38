// Process start-up, run once by main before anything else.
// On Linux and macOS:
// - standard input, output and error that were closed at exec are opened on
//   the null device, so no file the program opens later takes their place;
// - SIGPIPE is ignored, so a closed pipe on standard output or error makes a
//   write fail instead of ending the process;
// - a SIGSEGV/SIGBUS handler on an alternate signal stack of 20,480 bytes
//   reports a stack overflow of the main thread and then dies of the signal;
// - the overflow report names the main thread "main" (the OS name is left alone,
//   so the process keeps its own name in ps and pgrep).
// On Windows:
// - standard output and error are put in binary mode, so every text is
//   written byte for byte ("\n" stays "\n", not "\r\n");
// - a vectored handler with 20,480 bytes of stack guaranteed on the main
//   thread reports a stack overflow of the main thread, then lets it end the
//   process; no console handler is installed.
// Not thread-safe: call it from main while the process has one thread.
#pragma once

#include <cstddef>

inline constexpr std::size_t kSignalStackSize = 20480;

void prepare_process();

// Raises the soft limit on open files to the hard limit, as long-running
// servers do; leaves it as it is when that fails. Windows has no such limit
// for sockets and handles: nothing to do there.
void raise_open_file_limit();
