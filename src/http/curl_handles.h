// What every libcurl client of the program shares: the library's global set-up
// (run once, whichever client comes first), owning easy and multi handles, a
// request header list that wipes its lines when freed (they carry bearer
// keys and signatures), and the program's user agent. Thread-safe; each
// handle is used by one thread at a time.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string_view>

#include "http/user_agent.h"

// curl_global_init, once per process; safe from any thread.
void curl_global_init_once();

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlMultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;

// A new easy handle after the global set-up; null when libcurl has no memory.
CurlEasy new_curl_easy();

// Request headers for CURLOPT_HTTPHEADER. Every line is wiped before the list
// is freed. Move only.
class CurlHeaders {
 public:
  CurlHeaders() = default;
  CurlHeaders(CurlHeaders&& other) noexcept;
  CurlHeaders& operator=(CurlHeaders&& other) noexcept;
  CurlHeaders(const CurlHeaders&) = delete;
  CurlHeaders& operator=(const CurlHeaders&) = delete;
  ~CurlHeaders();

  // Appends one "name: value" line; false (and the list unchanged) when
  // libcurl has no memory for it.
  bool add(std::string_view line);
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// Sets the handle's default user agent to kUserAgent; a request's own
// user-agent header still wins.
void with_user_agent(CURL* handle);
