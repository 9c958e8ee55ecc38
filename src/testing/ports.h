// Loopback ports and connections for tests.
#pragma once

#include <chrono>
#include <cstdint>

namespace kivtest {

// A port on 127.0.0.1 that was free a moment ago (bound, then let go).
std::uint16_t free_port();

// A connection to 127.0.0.1:port whose reads give up after `read_limit`; -1 when nothing accepts.
int connect_loopback(std::uint16_t port, std::chrono::milliseconds read_limit = std::chrono::seconds(5));

// Waits until something accepts connections on 127.0.0.1:port.
bool wait_until_listening(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kivtest
