// Measures how late each event of a streamed answer arrives. Sends one
// request (repeated N times) to 127.0.0.1:PORT and, for every server-sent
// event, notes when it arrived. The server is told to pause INTERVAL ms before
// each event, so event i of a run is due at first + i * INTERVAL; the
// lateness of an event is how far after that it arrived. Prints the median
// time to the first event and the median lateness, in microseconds.
//
// usage: kiv-bench-stream PORT TARGET INTERVAL_MS RUNS HEADER...
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One streamed request; the arrival times of its events, first the request's start.
std::vector<Clock::time_point> one_run(int port, const std::string& request) {
  std::vector<Clock::time_point> times;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  times.push_back(Clock::now());
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string received;
  std::size_t counted = 0;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    const auto now = Clock::now();
    received.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t at = received.find("\n\n", counted); at != std::string::npos;
         at = received.find("\n\n", counted)) {
      counted = at + 2;
      times.push_back(now);
    }
    if (received.find("\r\n0\r\n\r\n") != std::string::npos) break;
  }
  ::close(fd);
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PORT TARGET INTERVAL_MS RUNS [HEADER...]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string target = argv[2];
  const double interval_us = std::atof(argv[3]) * 1000.0;
  const int runs = std::atoi(argv[4]);
  const std::string body =
      "{\"model\":\"bench\",\"max_tokens\":16,\"stream\":true,\"messages\":[{\"role\":\"user\","
      "\"content\":\"hi\"}]}";
  std::string request =
      "POST " + target + " HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
      "\r\nconnection: close\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
      "\r\n";
  for (int i = 5; i < argc; ++i) request += std::string(argv[i]) + "\r\n";
  request += "\r\n" + body;

  std::vector<double> first, lateness;
  for (int run = 0; run < runs; ++run) {
    auto times = one_run(port, request);
    if (times.size() < 3) {
      std::fprintf(stderr, "no events\n");
      return 1;
    }
    first.push_back(std::chrono::duration<double, std::micro>(times[1] - times[0]).count());
    // The events after the first ones that carry no pause: the sim pauses
    // before each text delta, so the gaps between arrivals show any holding back.
    for (std::size_t i = 2; i < times.size(); ++i) {
      const double gap = std::chrono::duration<double, std::micro>(times[i] - times[i - 1]).count();
      if (gap > interval_us / 2) lateness.push_back(gap - interval_us);
    }
  }
  std::printf("first_event_us %.0f\nlateness_us %.0f\n", median(first), median(lateness));
  return 0;
}
