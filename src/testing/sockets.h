// Blocking TCP sockets on 127.0.0.1 for tests, the same calls on every system,
// so a test can send exactly the bytes it means and see exactly what comes
// back. Sockets are not inherited by child processes, and a write to a peer
// that went away fails instead of raising SIGPIPE. Safe from any thread; one
// socket is used by one thread at a time, except interrupt().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kivtest {

// A socket: the descriptor on Linux and macOS, the SOCKET on Windows.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// receive_some's answers besides a count of bytes.
inline constexpr std::ptrdiff_t kReceiveFailed = -1;
inline constexpr std::ptrdiff_t kReceiveTimedOut = -2;

// A connection to 127.0.0.1:port whose reads give up after `read_limit`;
// kNoSocket when nothing accepts.
Socket connect_loopback(std::uint16_t port, std::chrono::milliseconds read_limit = std::chrono::seconds(5));

// A listening socket on 127.0.0.1:port (any free port for 0); kNoSocket when
// the port can't be had.
Socket listen_loopback(std::uint16_t port, int backlog = 64);
// The next connection; kNoSocket when the listener fails or was interrupted.
Socket accept_connection(Socket listener);
// The local port a socket is bound to; 0 when it can't be read.
std::uint16_t local_port(Socket socket);

// Writes all of `bytes` unless the peer goes away; whether it did.
bool send_all(Socket socket, std::string_view bytes);
// Up to buffer.size() bytes: how many came, 0 when the peer closed its side,
// kReceiveTimedOut when the read limit ran out, kReceiveFailed on any other error.
std::ptrdiff_t receive_some(Socket socket, std::span<char> buffer);

// Limits on each blocking read or write (0: none).
void set_receive_limit(Socket socket, std::chrono::milliseconds limit);
void set_send_limit(Socket socket, std::chrono::milliseconds limit);

// Ends the sending side; the peer reads the end of the stream.
void shutdown_sending(Socket socket);
// Wakes every call blocked on the socket from another thread (they fail or
// see the end); the socket must still be closed by its owner.
void interrupt(Socket socket);
// Makes the socket's close send a reset instead of a normal end.
void reset_on_close(Socket socket);
void close_socket(Socket socket);

}  // namespace kivtest
