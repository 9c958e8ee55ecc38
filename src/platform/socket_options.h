// Socket settings that Asio has no portable name for. `socket` is the native
// handle (Asio's native_handle()); every call is best effort: a socket that
// refuses a setting keeps working without it.
#pragma once

#include <cstdint>

// Keeps the socket out of child processes.
void set_socket_close_on_exec(std::uintptr_t socket);

// TCP keep-alive timing: the first probe after `idle_seconds` of silence, then
// one every `interval_seconds`, and the peer is given up after `probes`
// unanswered ones. Keep-alive itself is switched on with Asio's option.
void set_tcp_keepalive_timing(std::uintptr_t socket, int idle_seconds, int interval_seconds, int probes);
