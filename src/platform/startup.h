// Process start-up, run once by main before anything else:
// - standard input, output and error that were closed at exec are opened on
//   the null device, so no file the program opens later takes their place;
// - SIGPIPE is ignored, so a closed pipe on standard output or error makes a
//   write fail instead of ending the process;
// - a SIGSEGV/SIGBUS handler on an alternate signal stack of 20,480 bytes
//   reports a stack overflow of the main thread and then dies of the signal;
// - the overflow report names the main thread "main" (the OS name is left alone,
//   so the process keeps its own name in ps and pgrep).
// Not thread-safe: call it from main while the process has one thread.
#pragma once

#include <spawn.h>

#include <cstddef>

inline constexpr std::size_t kSignalStackSize = 20480;

void prepare_process();

// Children must not inherit the ignored SIGPIPE: sets SIGPIPE back to its
// default in `attr` (POSIX_SPAWN_SETSIGDEF) for posix_spawn. Returns 0 or an errno value.
int reset_child_signals(posix_spawnattr_t& attr);

// Raises the soft limit on open files to the hard limit, as long-running
// servers do; leaves it as it is when that fails.
void raise_open_file_limit();
