// The one translation unit with Beast in it.
#include "tools/kiv-sim/server.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <csignal>
#include <thread>

#include "platform/listener.h"
#include "tools/kiv-sim/sim.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// 64 << 20 is 64 MiB; the Beast parser fails a read whose body is larger, which ends the
// connection in serve.
constexpr std::size_t kBodyLimit = 64u << 20;  // above the proxy's 32 MiB limit

// Splits the target at the first '?': "/v1/x?a=1" gives path "/v1/x" and query "a=1"; without '?'
// the path is the whole target and the query stays unset. Names are lowercased so lookups can use
// lowercase; values and repeats are kept in order.
SimRequest to_sim_request(const http::request<http::string_body>& req) {
  SimRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  const std::size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& field : req) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    r.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  r.body = req.body();
  return r;
}

// insert rather than set, so a header listed twice in the answer is sent twice.
template <class Fields>
void add_headers(Fields& fields, const Headers& headers) {
  for (const auto& [name, value] : headers) fields.insert(name, value);
}

// Shuts down both ways and closes, ignoring errors because the peer may already be gone.
void close_hard(tcp::socket& socket) {
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}
// On TLS the hard close skips close_notify and cuts the TCP socket beneath, so the client sees an
// abrupt end.
void close_hard(ssl::stream<tcp::socket>& stream) { close_hard(stream.next_layer()); }

// Only the sending side is shut, so the peer reads to EOF; the socket closes when it is destroyed.
void close_gently(tcp::socket& socket) {
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
}
// On TLS, shutdown sends close_notify before the socket goes.
void close_gently(ssl::stream<tcp::socket>& stream) {
  beast::error_code ec;
  stream.shutdown(ec);
}

// How serve goes on after an answer: read the next request, end politely, or drop the connection.
enum class After : std::uint8_t { KeepGoing, CloseGently, CloseHard };

// Writes the answer and says how the connection goes on.
template <class Stream>
After write_answer(Stream& stream, const SimResponse& answer, unsigned version, bool keep_alive) {
  beast::error_code ec;
  switch (answer.mode) {
    // Nothing at all is written; the caller drops the connection, so the client gets no response.
    case SimResponse::Mode::Close:
      return After::CloseHard;
    case SimResponse::Mode::Whole:
    case SimResponse::Mode::ShortBody: {
      http::response<http::string_body> res;
      res.version(version);
      res.result(answer.status);
      add_headers(res, answer.headers);
      // 1xx, 204 and 304 carry no body in HTTP, so neither a body nor a Content-Length is set for
      // them.
      const bool no_body = answer.status == 204 || answer.status == 304 || answer.status < 200;
      if (!no_body) res.body() = answer.body;
      const bool short_body = answer.mode == SimResponse::Mode::ShortBody;
      // A short body announces 100 bytes more than it sends, e.g. 20 bytes go out under
      // Content-Length 120, and the connection is then cut so the client sees a truncated body.
      if (!no_body) res.content_length(answer.body.size() + (short_body ? 100 : 0));
      // Keep-alive is off for a short body, so its headers already say the connection ends.
      res.keep_alive(keep_alive && !short_body);
      http::response_serializer<http::string_body> sr{res};
      http::write(stream, sr, ec);
      if (ec || short_body) return After::CloseHard;
      return keep_alive ? After::KeepGoing : After::CloseGently;
    }
    case SimResponse::Mode::Stream: {
      http::response<http::empty_body> res;
      res.version(version);
      res.result(answer.status);
      add_headers(res, answer.headers);
      // Headers go first with chunked encoding, then one chunk per event.
      res.chunked(true);
      res.keep_alive(keep_alive);
      http::response_serializer<http::empty_body> sr{res};
      http::write_header(stream, sr, ec);
      if (ec) return After::CloseHard;
      for (std::size_t i = 0; i < answer.events.size(); ++i) {
        // With drop_after N only the first N events are written before the cut, e.g. 2 of 5
        // events; 0 sends none.
        if (answer.drop_after && i >= *answer.drop_after) return After::CloseHard;
        // The interval is slept before every event, the first included.
        if (answer.interval.count() > 0) std::this_thread::sleep_for(answer.interval);
        net::write(stream, http::make_chunk(net::buffer(answer.events[i])), ec);
        if (ec) return After::CloseHard;
      }
      // A drop_after equal to the event count still withholds the final chunk; only a larger one
      // lets the stream end normally.
      if (answer.drop_after && answer.events.size() >= *answer.drop_after) return After::CloseHard;
      net::write(stream, http::make_chunk_last(), ec);
      if (ec) return After::CloseHard;
      return keep_alive ? After::KeepGoing : After::CloseGently;
    }
  }
  // Reached only for a mode outside the enum's listed values.
  return After::CloseHard;
}

// One connection's read, handle and write loop. A new parser each round because a parser takes one
// message; the buffer outlives it so bytes of a next request read along with this one are kept.
template <class Stream>
void serve(Stream& stream, Sim& sim, StopRequest& stop) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    beast::error_code ec;
    http::read(stream, buffer, parser, ec);
    // Any read error, including the peer closing or an oversized body, leads to the gentle close
    // below.
    if (ec) break;
    const auto& req = parser.get();
    const SimResponse answer = sim.handle(to_sim_request(req));
    const After after = write_answer(stream, answer, req.version(), req.keep_alive());
    // The answer is already written; the connection ends gently and the whole process is asked to
    // stop, whatever the write result.
    if (answer.stop_server) {
      close_gently(stream);
      stop.request();
      return;
    }
    if (after == After::CloseHard) {
      close_hard(stream);
      return;
    }
    // Breaks to the gentle close after the loop.
    if (after == After::CloseGently) break;
  }
  close_gently(stream);
}

}  // namespace

// A signal that comes before wait() is queued by the signal set; a request
// before it leaves the context stopped, so run() returns at once.
struct StopRequest::Impl {
  // Concurrency hint 1: only the thread in wait() runs this context.
  net::io_context io{1};
  // Registered at construction, so SIGINT or SIGTERM arriving before wait() is held until run()
  // starts.
  net::signal_set signals{io, SIGINT, SIGTERM};
};

StopRequest::StopRequest() : impl_(std::make_unique<Impl>()) {
  // The handler runs inside wait's run(); a signal stops the context, while an error, such as the
  // set being cancelled on destruction, does nothing.
  impl_->signals.async_wait([io = &impl_->io](const beast::error_code& ec, int) {
    if (!ec) io->stop();
  });
}
StopRequest::~StopRequest() = default;

// io_context::stop may be called from any thread; if run() isn't active the stopped state stays,
// so a later run() returns at once.
void StopRequest::request() { impl_->io.stop(); }
// The pending signal wait keeps run() from returning for lack of work; it returns only once the
// context is stopped.
void StopRequest::wait() { impl_->io.run(); }

// Reached by raw pointer from every listener and connection thread; the sockets use only blocking
// calls, so `io` serves as their executor and is never run here.
struct Server::Impl {
  Sim& sim;
  StopRequest& stop;
  net::io_context io;
  // Set only when create was given TlsFiles; listen's TLS connections use it.
  std::optional<ssl::context> tls;
  Impl(Sim& s, StopRequest& r) : sim(s), stop(r) {}
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

// Certificate and key loading throw system_error on failure, which becomes the message and a null
// result.
std::unique_ptr<Server> Server::create(Sim& sim, StopRequest& stop, const std::optional<TlsFiles>& tls,
                                       std::string& error) {
  auto impl = std::make_unique<Impl>(sim, stop);
  if (tls) {
    try {
      impl->tls.emplace(ssl::context::tls_server);
      // With SSLv2, SSLv3, TLS 1.0 and 1.1 turned off, only TLS 1.2 and later remain.
      impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      impl->tls->use_certificate_chain_file(tls->cert);
      impl->tls->use_private_key_file(tls->key, ssl::context::pem);
    } catch (const boost::system::system_error& e) {
      error = "couldn't use the certificate " + tls->cert + " and key " + tls->key + ": " + e.what();
      return nullptr;
    }
  }
  // The constructor is private, out of make_unique's reach, so new is used directly.
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// Open, bind and listen run on the caller's thread so errors and the bound port are known before
// returning; only accepting moves to a detached thread.
std::optional<std::uint16_t> Server::listen(std::uint16_t port, bool tls, std::string& error) {
  auto acceptor = std::make_shared<tcp::acceptor>(impl_->io);
  beast::error_code ec;
  // Loopback only, never another interface.
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) allow_listener_rebind(static_cast<std::uintptr_t>(acceptor->native_handle()));
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "couldn't listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
    return std::nullopt;
  }
  // With port 0 the system picks a port; local_endpoint reports the one bound.
  const std::uint16_t bound = acceptor->local_endpoint().port();
  Impl* impl = impl_.get();
  // The acceptor is shared into the thread so it outlives this function.
  std::thread([impl, acceptor, tls] {
    for (;;) {
      tcp::socket socket(impl->io);
      beast::error_code aec;
      acceptor->accept(socket, aec);
      // Stops accepting only once the acceptor is closed; any other error is retried after 10 ms
      // so a lasting error doesn't spin.
      if (aec) {
        if (!acceptor->is_open()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // No Nagle delay, so small chunks such as stream events go out at once; an error here is
      // ignored.
      socket.set_option(tcp::no_delay(true), aec);
      // Each connection gets its own detached thread; `mutable` lets the socket be moved again
      // into the TLS stream.
      std::thread([impl, tls, s = std::move(socket)]() mutable {
        if (!tls) {
          serve(s, impl->sim, impl->stop);
          return;
        }
        ssl::stream<tcp::socket> stream(std::move(s), *impl->tls);
        beast::error_code hec;
        stream.handshake(ssl::stream_base::server, hec);
        // A failed handshake ends the connection with nothing served; the socket closes with the
        // stream.
        if (hec) return;
        serve(stream, impl->sim, impl->stop);
      }).detach();
    }
  }).detach();
  return bound;
}
