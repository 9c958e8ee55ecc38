// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <algorithm>

#include "testing/sockets.h"

namespace kivtest {

namespace {

// Winsock wants its start-up call before the first socket; once per process.
void start_winsock() {
  // A function-local static runs its initializer once, even when several threads race here. A
  // failed start-up is not reported here; it shows later as failing socket calls.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  return address;
}

SOCKET handle_of(Socket socket) { return static_cast<SOCKET>(socket); }

Socket new_socket() {
  start_winsock();
  // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket.
  const SOCKET s =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

void set_limit(Socket socket, int option, std::chrono::milliseconds limit) {
  // Windows takes the limit as a DWORD of milliseconds rather than a timeval; 0 means no limit.
  const DWORD value = static_cast<DWORD>(limit.count());
  ::setsockopt(handle_of(socket), SOL_SOCKET, option, reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

Socket connect_loopback(std::uint16_t port, std::chrono::milliseconds read_limit) {
  const Socket socket = new_socket();
  if (socket == kNoSocket) return kNoSocket;
  set_limit(socket, SO_RCVTIMEO, read_limit);
  sockaddr_in address = loopback(port);
  if (::connect(handle_of(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close_socket(socket);
    return kNoSocket;
  }
  return socket;
}

// No SO_REUSEADDR: on Windows it would let another socket take the port over.
Socket listen_loopback(std::uint16_t port, int backlog) {
  const Socket socket = new_socket();
  if (socket == kNoSocket) return kNoSocket;
  sockaddr_in address = loopback(port);
  if (::bind(handle_of(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(handle_of(socket), backlog) != 0) {
    close_socket(socket);
    return kNoSocket;
  }
  return socket;
}

Socket accept_connection(Socket listener) {
  for (;;) {
    const SOCKET s = ::accept(handle_of(listener), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      return static_cast<Socket>(s);
    }
    // Only WSAECONNRESET, from a client that reset before being accepted, is retried.
    if (::WSAGetLastError() != WSAECONNRESET) return kNoSocket;
  }
}

std::uint16_t local_port(Socket socket) {
  sockaddr_in address{};
  int length = sizeof address;
  if (::getsockname(handle_of(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ::ntohs(address.sin_port);
}

bool send_all(Socket socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // Winsock send and recv take int lengths, so each call is capped at 1 << 20 bytes, and longer
    // data goes in several pieces.
    const int piece = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
    const int n = ::send(handle_of(socket), bytes.data(), piece, 0);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::ptrdiff_t receive_some(Socket socket, std::span<char> buffer) {
  const int want = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 20));
  const int n = ::recv(handle_of(socket), buffer.data(), want, 0);
  if (n >= 0) return n;
  // Winsock reports an expired SO_RCVTIMEO as WSAETIMEDOUT.
  return ::WSAGetLastError() == WSAETIMEDOUT ? kReceiveTimedOut : kReceiveFailed;
}

void set_receive_limit(Socket socket, std::chrono::milliseconds limit) { set_limit(socket, SO_RCVTIMEO, limit); }
void set_send_limit(Socket socket, std::chrono::milliseconds limit) { set_limit(socket, SO_SNDTIMEO, limit); }

void shutdown_sending(Socket socket) { ::shutdown(handle_of(socket), SD_SEND); }

// A shutdown alone need not wake a blocked call on Windows; cancelling the
// socket's pending I/O does.
void interrupt(Socket socket) {
  ::shutdown(handle_of(socket), SD_BOTH);
  ::CancelIoEx(reinterpret_cast<HANDLE>(handle_of(socket)), nullptr);
}

// Linger on with a zero time: closesocket drops unsent data and resets the connection.
void reset_on_close(Socket socket) {
  linger value{1, 0};
  ::setsockopt(handle_of(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&value), sizeof value);
}

void close_socket(Socket socket) {
  if (socket != kNoSocket) ::closesocket(handle_of(socket));
}

}  // namespace kivtest
