// kiv-sim's HTTP/1.1 server on 127.0.0.1: each listener accepts on its own
// thread and serves every connection on a thread of its own (keep-alive,
// plain or TLS), handing each request to the Sim and writing its answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class Sim;

// What ends kiv-sim: SIGINT or SIGTERM, caught from the moment this is made,
// or request() from any thread (POST /sim/shutdown). On Windows SIGINT is a
// Ctrl-C of the console (wine turns a Linux SIGINT into one); a terminated
// process just ends, as it may: kiv-sim keeps nothing.
class StopRequest {
 public:
  StopRequest();
  ~StopRequest();
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  void request();
  // Blocks until a stop signal or a request, also one made before the call.
  void wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct TlsFiles {
  std::string cert;  // PEM chain
  std::string key;   // PEM private key
};

class Server {
 public:
  // Nothing, with a message, when the certificate or key can't be read.
  // POST /sim/shutdown is answered, then `stop` requested.
  static std::unique_ptr<Server> create(Sim& sim, StopRequest& stop, const std::optional<TlsFiles>& tls,
                                        std::string& error);
  ~Server();

  // Binds 127.0.0.1:port (0 picks one) and starts accepting; the bound port,
  // or nothing with a message.
  std::optional<std::uint16_t> listen(std::uint16_t port, bool tls, std::string& error);

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
