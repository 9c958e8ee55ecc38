// Signals of children started with posix_spawn (POSIX only).
#pragma once

#include <spawn.h>

// Children must not inherit the ignored SIGPIPE: sets SIGPIPE back to its
// default in `attr` (POSIX_SPAWN_SETSIGDEF). Returns 0 or an errno value.
int reset_child_signals(posix_spawnattr_t& attr);
