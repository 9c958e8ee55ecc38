// Socket services beyond Asio: the blocking loopback connection of the proxy's
// control calls, and the socket settings Asio has no portable form for.
// Every function is safe from any thread; a LoopbackConnection is used by one
// thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// A socket as the system names it (Asio's native_handle()).
#if defined(_WIN32)
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

// TCP keep-alive on, with the first probe after `idle_seconds` of silence,
// then one every `interval_seconds`, `probes` unanswered ones ending the
// connection (Windows takes its own count of 10). Best effort.
void set_tcp_keepalive(NativeSocket socket, int idle_seconds, int interval_seconds, int probes);

// Keeps the socket out of child processes (FD_CLOEXEC; on Windows the handle
// is made not inheritable). Best effort.
void keep_from_children(NativeSocket socket);

// A TCP connection to 127.0.0.1 whose every step gives up at a deadline. Not
// inherited by child processes; closed when dropped.
class LoopbackConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // None when the connection can't be made before the deadline.
  static std::optional<LoopbackConnection> open(std::uint16_t port, Clock::time_point deadline);

  LoopbackConnection(LoopbackConnection&& other) noexcept : socket_(other.socket_) { other.socket_ = kNone; }
  LoopbackConnection& operator=(LoopbackConnection&& other) noexcept;
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;
  ~LoopbackConnection();

  // False when not every byte could be sent before the deadline.
  bool send_all(std::string_view bytes, Clock::time_point deadline);
  // Receives some bytes: how many, 0 when the peer closed, none on an error
  // or at the deadline.
  std::optional<std::size_t> receive(std::span<char> buffer, Clock::time_point deadline);

 private:
  static constexpr NativeSocket kNone = static_cast<NativeSocket>(-1);
  explicit LoopbackConnection(NativeSocket socket) : socket_(socket) {}
  NativeSocket socket_ = kNone;
};
