#include "proxy/proxy_control.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <chrono>
#include <thread>

#include "config/proxy_port.h"
#include "kiv_version.h"
#include "platform/loopback.h"

#ifndef KIV_RELEASE_BUILD
#error "KIV_RELEASE_BUILD comes from kiv_version.h"
#endif

namespace {

namespace http = boost::beast::http;
using Clock = LoopbackConnection::Clock;

// The whole request: connecting, sending, waiting for the answer and reading it.
constexpr auto kControlTimeout = std::chrono::seconds(2);
constexpr auto kProbePause = std::chrono::milliseconds(100);
constexpr int kStopProbes = 30;
constexpr int kStartProbes = 50;
// A health answer is a few dozen bytes; whatever else listens on the port
// can't make a probe hold more than this.
constexpr std::size_t kMaxHealthBody = 64 * 1024;

// Reads one HTTP answer; its body when it arrived whole before the deadline.
std::optional<std::string> read_answer(LoopbackConnection& connection, Clock::time_point deadline) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxHealthBody);
  std::string pending;
  char chunk[4096];
  while (!parser.is_done()) {
    const std::optional<std::size_t> n = connection.receive(chunk, deadline);
    if (!n) return std::nullopt;
    boost::beast::error_code error;
    if (*n == 0) {
      // The peer closed: a body that runs to the end of the connection ends here.
      parser.put_eof(error);
      if (error || !parser.is_done()) return std::nullopt;
      break;
    }
    pending.append(chunk, *n);
    // The parser may take only part of the bytes; the rest waits for more.
    while (!pending.empty() && !parser.is_done()) {
      const std::size_t used = parser.put(boost::asio::buffer(pending), error);
      if (error == http::error::need_more) break;
      if (error) return std::nullopt;
      pending.erase(0, used);
      if (used == 0) break;
    }
  }
  return std::move(parser.release().body());
}

// One control request; the body when an answer arrived in time, else none.
std::optional<std::string> control_request(const AppEnv& env, std::string_view method, std::string_view path,
                                           const Secret& local_key) {
  const auto deadline = Clock::now() + kControlTimeout;
  const std::uint16_t port = proxy_port(env);
  std::optional<LoopbackConnection> connection = LoopbackConnection::open(port, deadline);
  if (!connection) return std::nullopt;
  std::string request;
  request.reserve(160 + local_key.size());
  request.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: 127.0.0.1:");
  request.append(std::to_string(port)).append("\r\nAccept: */*\r\nauthorization: Bearer ");
  request.append(local_key.view()).append("\r\n");
  if (method == "POST") request.append("Content-Length: 0\r\n");
  request.append("\r\n");
  const bool sent = connection->send_all(request, deadline);
  wipe_string(request);
  if (!sent) return std::nullopt;
  return read_answer(*connection, deadline);
}

std::optional<std::string> health_fingerprint(std::string_view body) {
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(body, error);
  if (error || !value.is_object()) return std::nullopt;
  const boost::json::value* kiv = value.as_object().if_contains("kiv");
  if (!kiv || !kiv->is_string()) return std::nullopt;
  return std::string(kiv->as_string());
}

}  // namespace

std::optional<std::string> probe_proxy(const AppEnv& env, const Secret& local_key) {
  const auto body = control_request(env, "GET", "/kiv/health", local_key);
  if (!body) return std::nullopt;
  return health_fingerprint(*body);
}

void stop_proxy(const AppEnv& env, const Secret& local_key) {
  (void)control_request(env, "POST", "/kiv/stop", local_key);
}

void stop_proxy_and_wait(const AppEnv& env, const Secret& local_key) {
  if (!probe_proxy(env, local_key)) return;
  stop_proxy(env, local_key);
  for (int i = 0; i < kStopProbes; ++i) {
    if (!probe_proxy(env, local_key)) return;
    std::this_thread::sleep_for(kProbePause);
  }
}

int proxy_start_probes([[maybe_unused]] const AppEnv& env) {
#if !KIV_RELEASE_BUILD
  if (const std::optional<std::string_view> text = env_var(env, "KIV_TEST_START_PROBES")) {
    int probes = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), probes);
    if (ec == std::errc() && end == text->data() + text->size() && probes > 0) return probes;
  }
#endif
  return kStartProbes;
}

bool wait_for_proxy_fingerprint(const AppEnv& env, const Secret& local_key, std::string_view expected) {
  const int probes = proxy_start_probes(env);
  for (int i = 0; i < probes; ++i) {
    if (probe_proxy(env, local_key) == expected) return true;
    std::this_thread::sleep_for(kProbePause);
  }
  return false;
}
