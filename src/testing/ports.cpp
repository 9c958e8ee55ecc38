#include "testing/ports.h"

#include <thread>

namespace kivtest {

std::uint16_t free_port() {
  const Socket socket = listen_loopback(0, 1);
  const std::uint16_t port = socket == kNoSocket ? 0 : local_port(socket);
  close_socket(socket);
  return port;
}

bool wait_until_listening(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const Socket socket = connect_loopback(port);
    if (socket != kNoSocket) {
      close_socket(socket);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace kivtest
