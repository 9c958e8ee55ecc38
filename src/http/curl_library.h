// libcurl is not linked into the program: curl_library.cpp defines the libcurl
// functions the program uses and opens libcurl.so.4 on the first call, so
// only commands that make an HTTP call through libcurl load it. Callers
// include <curl/curl.h> and call libcurl as usual. If the library can't be
// loaded, every call fails as libcurl's own calls do (null handles,
// CURLE_FAILED_INIT) and curl_easy_strerror gives the reason. Thread-safe.
#pragma once

#include <optional>
#include <string>

// Why libcurl couldn't be loaded, or none once it is loaded (this loads it).
std::optional<std::string> curl_library_failure();
