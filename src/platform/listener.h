// How a listening TCP socket claims its address. `socket` is the native
// handle (Asio's native_handle()), opened and not yet bound.
#pragma once

#include <cstdint>

// Lets the listener bind its port while connections of an earlier one linger
// in TIME_WAIT, never beside a socket that holds the port. Linux and macOS:
// SO_REUSEADDR (best effort). Windows reuses such a port by itself, and its
// SO_REUSEADDR would let the bind share a port another socket listens on:
// nothing is set there.
void allow_listener_rebind(std::uintptr_t socket);
