// The blocking loopback connection of the proxy's control calls, where Asio's
// start-up would cost the `kiv token` road more than the call. Safe from any
// thread; one connection is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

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
  static constexpr std::uintptr_t kNone = static_cast<std::uintptr_t>(-1);
  explicit LoopbackConnection(std::uintptr_t socket) : socket_(socket) {}
  std::uintptr_t socket_ = kNone;  // the descriptor, or the SOCKET on Windows
};
