/*
 * Finds and waits for loopback ports: it draws a random port that binds, polls until a port
 * accepts connections, and reads a port number from a started server's output lines.
 */
#include "testing/ports.h"

#include <charconv>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "testing/process.h"

namespace kivtest {

std::uint16_t free_port() {
  // The generator is shared by every caller, so only the draw is serialized; the bind test after
  // it runs unlocked.
  static std::mutex mutex;
  static std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> draw(20000, 32767);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::uint16_t port = 0;
    {
      const std::lock_guard lock(mutex);
      port = static_cast<std::uint16_t>(draw(random));
    }
    // A port that binds is closed again at once and returned; after 1000 ports that don't bind, 0
    // is returned.
    const Socket socket = listen_loopback(port, 1);
    if (socket != kNoSocket) {
      close_socket(socket);
      return port;
    }
  }
  return 0;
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

std::optional<std::uint16_t> port_from_output(BackgroundProcess& server, std::string_view prefix,
                                              std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is recomputed for each line, so lines without the prefix all count against the
    // one limit.
    if (left <= std::chrono::milliseconds(0)) return std::nullopt;
    const std::optional<std::string> line = server.wait_for_line(left);
    if (!line) return std::nullopt;
    if (!line->starts_with(prefix)) continue;
    const std::size_t colon = line->rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::uint16_t port = 0;
    const char* first = line->data() + colon + 1;
    const char* last = line->data() + line->size();
    const auto [end, error] = std::from_chars(first, last, port);
    if (error != std::errc{} || end != last || port == 0) return std::nullopt;
    return port;
  }
}

}  // namespace kivtest
