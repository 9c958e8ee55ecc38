// Loopback ports for tests (connections: testing/sockets.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "testing/sockets.h"

namespace kivtest {

class BackgroundProcess;

// A port on 127.0.0.1 that was free a moment ago (bound, then let go), for a
// server that must be told its port (kiv's proxy) or for a port where nothing
// listens. It is drawn at random from below the range the system hands out
// for port 0 and for outgoing connections (from 32768 on Linux, 49152 on
// Windows): a port from that range may be taken by any test's connection
// before the caller binds it, and a probe to it may even connect to itself.
// Only another test that draws the same port can take this one.
std::uint16_t free_port();

// Waits until something accepts connections on 127.0.0.1:port.
bool wait_until_listening(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// For a server started on port 0, which picks its own (so no other test can
// take the port between a free_port() and the server's bind): reads its
// standard output up to the first line that starts with `prefix` and gives
// the port that line ends with (":<port>"). None when the output ends or the
// time runs out first. `openssl s_server -accept 127.0.0.1:0` (without
// -quiet) says "ACCEPT 127.0.0.1:<port>" once it listens; kiv-sim says
// "url http(s)://127.0.0.1:<port>".
std::optional<std::uint16_t> port_from_output(BackgroundProcess& server, std::string_view prefix,
                                              std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace kivtest
