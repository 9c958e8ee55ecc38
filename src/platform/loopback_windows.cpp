// Winsock comes before windows.h, and mstcpip.h after it.
#include <winsock2.h>
// clang-format off
#include <ws2tcpip.h>
#include <mstcpip.h>
// clang-format on

#include "platform/loopback.h"
#include "platform/win32.h"

namespace {

using Clock = LoopbackConnection::Clock;

// Winsock is started once for the process and never stopped (Asio counts its own start).
bool winsock_ready() {
  // The lambda runs once, on the first call, even when threads race, as a function-local static; a
  // failed start is kept and never retried.
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

// Waits until the socket is ready for `events` or the deadline passes.
bool wait_ready(SOCKET socket, short events, Clock::time_point deadline) {
  // Time left rounded up to whole milliseconds; with none left the wait fails without polling.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  WSAPOLLFD entry{socket, events, 0};
  return ::WSAPoll(&entry, 1, static_cast<INT>(left.count())) > 0;
}

}  // namespace

std::optional<LoopbackConnection> LoopbackConnection::open(std::uint16_t port, Clock::time_point deadline) {
  if (!winsock_ready()) return std::nullopt;
  // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket.
  const SOCKET socket = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return std::nullopt;
  // Owned from here, so every later failed return closes the socket.
  LoopbackConnection connection(static_cast<std::uintptr_t>(socket));
  u_long non_blocking = 1;
  // Non-blocking, so connect, send and recv return at once and every wait is bounded by the
  // deadline.
  if (::ioctlsocket(socket, FIONBIO, &non_blocking) != 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // WSAEWOULDBLOCK means the connect is under way; any other error fails at once.
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return std::nullopt;
    // A refused connection shows as an error on the socket, not as writable.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    // The milliseconds left split into select's seconds and microseconds: 2500 ms becomes 2 s and
    // 500000 µs.
    timeval wait{static_cast<long>(left.count() / 1000), static_cast<long>(left.count() % 1000) * 1000};
    // Winsock ignores select's first argument; a timeout, a select error or the socket in the
    // failed set gives none.
    if (::select(0, nullptr, &writable, &failed, &wait) <= 0 || FD_ISSET(socket, &failed)) return std::nullopt;
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0 || error != 0) {
      return std::nullopt;
    }
  }
  return connection;
}

LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&& other) noexcept {
  if (this != &other) {
    if (socket_ != kNone) ::closesocket(static_cast<SOCKET>(socket_));
    socket_ = other.socket_;
    other.socket_ = kNone;
  }
  return *this;
}

LoopbackConnection::~LoopbackConnection() {
  if (socket_ != kNone) ::closesocket(static_cast<SOCKET>(socket_));
}

bool LoopbackConnection::send_all(std::string_view bytes, Clock::time_point deadline) {
  const SOCKET socket = static_cast<SOCKET>(socket_);
  while (!bytes.empty()) {
    // Each send is capped at 2^30 bytes because Winsock takes an int length; a longer view goes
    // out over several turns of the loop.
    const int chunk = bytes.size() > 1u << 30 ? 1 << 30 : static_cast<int>(bytes.size());
    const int n = ::send(socket, bytes.data(), chunk, 0);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) {
      // The send buffer was full: wait for room for normal data, then try again.
      if (!wait_ready(socket, POLLWRNORM, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

std::optional<std::size_t> LoopbackConnection::receive(std::span<char> buffer, Clock::time_point deadline) {
  const SOCKET socket = static_cast<SOCKET>(socket_);
  // The same 2^30 cap, taken once, so one call never reports more than that.
  const int size = buffer.size() > 1u << 30 ? 1 << 30 : static_cast<int>(buffer.size());
  for (;;) {
    const int n = ::recv(socket, buffer.data(), size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    // Only WSAEWOULDBLOCK means no data yet; any other error ends with none.
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return std::nullopt;
    if (!wait_ready(socket, POLLRDNORM, deadline)) return std::nullopt;
  }
}
