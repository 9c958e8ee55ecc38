// The libcurl functions the program calls, defined here and forwarded to
// libcurl.so.4, which is opened on the first call. So libcurl and the
// three dozen libraries it brings are loaded only by the commands that make
// an HTTPS call, not by every start of the program (kiv token's fast path
// never needs them). A function used anywhere else must be added to the
// table: the link fails until it is.
#include "http/curl_library.h"

#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

namespace {

constexpr const char* kCurlSoname = "libcurl.so.4";

#define KIV_CURL_FUNCTIONS(X) \
  X(curl_global_init)         \
  X(curl_easy_init)           \
  X(curl_easy_cleanup)        \
  X(curl_easy_reset)          \
  X(curl_easy_setopt)         \
  X(curl_easy_getinfo)        \
  X(curl_easy_perform)        \
  X(curl_easy_pause)          \
  X(curl_easy_strerror)       \
  X(curl_slist_append)        \
  X(curl_slist_free_all)      \
  X(curl_free)                \
  X(curl_multi_init)          \
  X(curl_multi_cleanup)       \
  X(curl_multi_add_handle)    \
  X(curl_multi_remove_handle) \
  X(curl_multi_perform)       \
  X(curl_multi_poll)          \
  X(curl_multi_info_read)     \
  X(curl_multi_setopt)        \
  X(curl_multi_socket_action) \
  X(curl_multi_strerror)      \
  X(curl_url)                 \
  X(curl_url_cleanup)         \
  X(curl_url_set)             \
  X(curl_url_get)

struct CurlLibrary {
#define KIV_DECLARE_FUNCTION(name) decltype(&::name) name = nullptr;
  KIV_CURL_FUNCTIONS(KIV_DECLARE_FUNCTION)
#undef KIV_DECLARE_FUNCTION
  std::string failure;  // empty once every function is resolved
};

// Filled once per process; the library stays open for the process's life.
const CurlLibrary& curl_library() {
  static const CurlLibrary* instance = [] {
    auto* lib = new CurlLibrary;
    void* handle = ::dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      lib->failure = std::string("couldn't load ") + kCurlSoname + ": " + (why != nullptr ? why : "unknown error");
      return lib;
    }
    // Looked up in libcurl itself, never in this program, whose names these are too.
#define KIV_RESOLVE_FUNCTION(name)                                            \
  lib->name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));    \
  if (lib->name == nullptr) {                                                 \
    lib->failure = std::string(kCurlSoname) + " lacks the function " + #name; \
    return lib;                                                               \
  }
    KIV_CURL_FUNCTIONS(KIV_RESOLVE_FUNCTION)
#undef KIV_RESOLVE_FUNCTION
    return lib;
  }();
  return *instance;
}

// The table when it loaded, else null: every caller then reports a failure.
const CurlLibrary* loaded() {
  const CurlLibrary& lib = curl_library();
  return lib.failure.empty() ? &lib : nullptr;
}

// A generic function pointer: option values of the function-pointer kind
// pass through as one, so they never become object pointers on the way.
using AnyFunction = void (*)();

// One option value read from the variable arguments by the type its number
// range gives (as libcurl reads it), and handed on with that type.
template <class Option, class Set, class Handle>
auto forward_option(Set set, Handle* handle, Option option, va_list args) {
  const long number = static_cast<long>(option);
  if (number < CURLOPTTYPE_OBJECTPOINT) return set(handle, option, va_arg(args, long));
  if (number < CURLOPTTYPE_FUNCTIONPOINT) return set(handle, option, va_arg(args, void*));
  if (number < CURLOPTTYPE_OFF_T) return set(handle, option, va_arg(args, AnyFunction));
  if (number < CURLOPTTYPE_BLOB) return set(handle, option, va_arg(args, curl_off_t));
  return set(handle, option, va_arg(args, void*));
}

}  // namespace

std::optional<std::string> curl_library_failure() {
  const CurlLibrary& lib = curl_library();
  if (lib.failure.empty()) return std::nullopt;
  return lib.failure;
}

extern "C" {

CURLcode curl_global_init(long flags) {
  const CurlLibrary* lib = loaded();
  return lib ? lib->curl_global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const CurlLibrary* lib = loaded();
  return lib ? lib->curl_easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
  if (const CurlLibrary* lib = loaded()) lib->curl_easy_cleanup(handle);
}

void curl_easy_reset(CURL* handle) {
  if (const CurlLibrary* lib = loaded()) lib->curl_easy_reset(handle);
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const CurlLibrary* lib = loaded();
  if (!lib) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  const CURLcode code = forward_option(lib->curl_easy_setopt, handle, option, args);
  va_end(args);
  return code;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const CurlLibrary* lib = loaded();
  if (!lib) return CURLE_FAILED_INIT;
  // Every kind of information is written through one pointer.
  va_list args;
  va_start(args, info);
  void* target = va_arg(args, void*);
  va_end(args);
  return lib->curl_easy_getinfo(handle, info, target);
}

CURLcode curl_easy_perform(CURL* handle) {
  const CurlLibrary* lib = loaded();
  return lib ? lib->curl_easy_perform(handle) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  const CurlLibrary* lib = loaded();
  return lib ? lib->curl_easy_pause(handle, bitmask) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  const CurlLibrary& lib = curl_library();
  return lib.failure.empty() ? lib.curl_easy_strerror(code) : lib.failure.c_str();
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const CurlLibrary* lib = loaded();
  return lib ? lib->curl_slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const CurlLibrary* lib = loaded()) lib->curl_slist_free_all(list);
}

void curl_free(void* pointer) {
  if (const CurlLibrary* lib = loaded()) lib->curl_free(pointer);
}

CURLM* curl_multi_init() {
  const CurlLibrary* lib = loaded();
  return lib ? lib->curl_multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const CurlLibrary* lib = loaded();
  return lib ? lib->curl_multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  const CurlLibrary* lib = loaded();
  return lib ? lib->curl_multi_add_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  const CurlLibrary* lib = loaded();
  return lib ? lib->curl_multi_remove_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  const CurlLibrary* lib = loaded();
  return lib ? lib->curl_multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int count, int timeout_ms, int* ready) {
  const CurlLibrary* lib = loaded();
  return lib ? lib->curl_multi_poll(multi, extra, count, timeout_ms, ready) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  const CurlLibrary* lib = loaded();
  return lib ? lib->curl_multi_info_read(multi, left) : nullptr;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  const CurlLibrary* lib = loaded();
  if (!lib) return CURLM_INTERNAL_ERROR;
  va_list args;
  va_start(args, option);
  const CURLMcode code = forward_option(lib->curl_multi_setopt, multi, option, args);
  va_end(args);
  return code;
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t socket, int mask, int* running) {
  const CurlLibrary* lib = loaded();
  return lib ? lib->curl_multi_socket_action(multi, socket, mask, running) : CURLM_INTERNAL_ERROR;
}

const char* curl_multi_strerror(CURLMcode code) {
  const CurlLibrary& lib = curl_library();
  return lib.failure.empty() ? lib.curl_multi_strerror(code) : lib.failure.c_str();
}

CURLU* curl_url() {
  const CurlLibrary* lib = loaded();
  return lib ? lib->curl_url() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
  if (const CurlLibrary* lib = loaded()) lib->curl_url_cleanup(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  const CurlLibrary* lib = loaded();
  return lib ? lib->curl_url_set(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** text, unsigned int flags) {
  const CurlLibrary* lib = loaded();
  return lib ? lib->curl_url_get(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
