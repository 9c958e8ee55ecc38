/*
 * Runs a real POST through the forwarding libcurl functions against a local test server, and
 * checks that each kind of option, a value read back and the error text all arrive intact.
 */
#include "http/curl_library.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/http_server.h"

namespace {

// Write callback: it appends each delivered block to the std::string given as WRITEDATA and
// returns the full byte count, since libcurl treats a smaller return as a failed write.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Options of every kind (number, text, callback, 64-bit size, blob) and an
// answer read back go through the forwarding functions to libcurl itself.
TEST(CurlLibraryTest, EveryKindOfOptionReachesLibcurl) {
  ASSERT_EQ(curl_library_failure(), std::nullopt);
  kivtest::HttpServer server([](const kivtest::HttpRequest& r) {
    return kivtest::fixed_answer(201, {"content-type: text/plain"}, r.method + " " + r.target + " " + r.body);
  });
  CURL* handle = curl_easy_init();
  ASSERT_NE(handle, nullptr);
  const std::string url = server.url("/a/b");
  const std::string body = "hello, and more";
  std::string answer;
  char no_roots[] = "not a certificate";
  // CURL_BLOB_COPY makes libcurl copy the bytes, so the blob only needs to live until
  // curl_easy_setopt returns.
  curl_blob blob{no_roots, sizeof no_roots - 1, CURL_BLOB_COPY};
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_URL, url.c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 5000L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_NOPROXY, "*"), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str()), CURLE_OK);
  // Only the first five bytes of the text are sent.
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{5}), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob), CURLE_OK);
  ASSERT_EQ(curl_easy_perform(handle), CURLE_OK);
  long status = 0;
  EXPECT_EQ(curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
  curl_easy_cleanup(handle);
  EXPECT_EQ(status, 201);
  // The server echoes the method, the target and the body; only "hello" of the body arrived, so
  // the 64-bit size was read as a curl_off_t.
  EXPECT_EQ(answer, "POST /a/b hello");
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
}

}  // namespace
