// Loopback ports for tests (connections: testing/sockets.h).
#pragma once

#include <chrono>
#include <cstdint>

#include "testing/sockets.h"

namespace kivtest {

// A port on 127.0.0.1 that was free a moment ago (bound, then let go).
std::uint16_t free_port();

// Waits until something accepts connections on 127.0.0.1:port.
bool wait_until_listening(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kivtest
