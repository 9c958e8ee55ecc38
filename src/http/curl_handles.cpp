/*
 * Sets up libcurl and OpenSSL once, hands out easy handles and keeps header lists that are wiped
 * before they are freed, because they may hold credentials.
 */
#include "http/curl_handles.h"

#include <openssl/crypto.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "http/tls.h"

void curl_global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    load_openssl_config_once();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

CurlEasy new_curl_easy() {
  curl_global_init_once();
  return CurlEasy(curl_easy_init());
}

CurlHeaders::CurlHeaders(CurlHeaders&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}

CurlHeaders& CurlHeaders::operator=(CurlHeaders&& other) noexcept {
  // The old list moves into other, and other's destructor wipes and frees it.
  std::swap(list_, other.list_);
  return *this;
}

CurlHeaders::~CurlHeaders() {
  for (curl_slist* node = list_; node; node = node->next) OPENSSL_cleanse(node->data, std::strlen(node->data));
  curl_slist_free_all(list_);
}

bool CurlHeaders::add(std::string_view line) {
  // A NUL-terminated copy for curl, which stores its own copy, so this one is wiped at once.
  std::string text(line);
  curl_slist* next = curl_slist_append(list_, text.c_str());
  OPENSSL_cleanse(text.data(), text.size());
  // On failure list_ is left unchanged and still holds every earlier line.
  if (!next) return false;
  list_ = next;
  return true;
}

void with_user_agent(CURL* handle) { curl_easy_setopt(handle, CURLOPT_USERAGENT, std::string(kUserAgent).c_str()); }
