#include "proxy/proxy_control.h"

#include <curl/curl.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <thread>

#include "config/proxy_port.h"
#include "http/curl_handles.h"

namespace {

constexpr long kControlTimeoutMs = 2000;
constexpr auto kProbePause = std::chrono::milliseconds(100);
constexpr int kStopProbes = 30;
constexpr int kStartProbes = 50;
// A health answer is a few dozen bytes; whatever else listens on the port
// can't make a probe hold more than this.
constexpr std::size_t kMaxHealthBody = 64 * 1024;

// Keeps the body up to kMaxHealthBody; a longer one ends the transfer.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* target) {
  auto& body = *static_cast<std::string*>(target);
  if (size * count > kMaxHealthBody - body.size()) return 0;
  body.append(data, size * count);
  return size * count;
}

std::size_t drop_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One control request; the body when an answer arrived in time, else none.
std::optional<std::string> control_request(const AppEnv& env, bool post, std::string_view path,
                                           const Secret& local_key) {
  CurlEasy handle = new_curl_easy();
  if (!handle) return std::nullopt;
  CURL* h = handle.get();
  const std::string url = proxy_base_url(env) + std::string(path);
  std::string header = "authorization: Bearer " + std::string(local_key.view());
  // The list holds the local key: it wipes its lines when freed.
  CurlHeaders headers;
  const bool added = headers.add(header);
  wipe_string(header);
  if (!added) return std::nullopt;
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kControlTimeoutMs);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, drop_body);
  } else {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  }
  if (curl_easy_perform(h) != CURLE_OK) return std::nullopt;
  return body;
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
  const auto body = control_request(env, false, "/kiv/health", local_key);
  if (!body) return std::nullopt;
  return health_fingerprint(*body);
}

void stop_proxy(const AppEnv& env, const Secret& local_key) {
  (void)control_request(env, true, "/kiv/stop", local_key);
}

void stop_proxy_and_wait(const AppEnv& env, const Secret& local_key) {
  if (!probe_proxy(env, local_key)) return;
  stop_proxy(env, local_key);
  for (int i = 0; i < kStopProbes; ++i) {
    if (!probe_proxy(env, local_key)) return;
    std::this_thread::sleep_for(kProbePause);
  }
}

bool wait_for_proxy_fingerprint(const AppEnv& env, const Secret& local_key, std::string_view expected) {
  for (int i = 0; i < kStartProbes; ++i) {
    if (probe_proxy(env, local_key) == expected) return true;
    std::this_thread::sleep_for(kProbePause);
  }
  return false;
}
