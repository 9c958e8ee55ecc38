// Credentials left in freed memory. This test program's operator new and
// delete keep each block's size in front of it, so that while a watch is on,
// every block freed is searched for the credential's bytes before it goes
// back to the C library: a buffer that held a credential and was freed
// without a wipe is seen, whoever freed it and however (a destructor, a
// coroutine frame dropped mid-write).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <thread>

#include "http/fetch.h"
#include "testing/http_server.h"

namespace {

// Blocks keep their size in a header as large as the alignment new promises.
constexpr std::size_t kHeader = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

// What the watch looks for: up to two texts, set while no watch is on and no
// free is searching them (`searching` counts those that may be).
struct Watch {
  std::atomic<bool> on{false};
  std::atomic<int> searching{0};
  std::atomic<int> found{0};
  char texts[2][128] = {};
  std::size_t sizes[2] = {};
};
Watch watch;

void* allocate(std::size_t size) noexcept {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  return static_cast<char*>(block) + kHeader;
}

void search(const char* block) noexcept {
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  const std::string_view bytes(block + kHeader, size);
  for (int i = 0; i < 2; ++i) {
    const std::string_view text(watch.texts[i], watch.sizes[i]);
    if (!text.empty() && bytes.find(text) != std::string_view::npos) watch.found.fetch_add(1);
  }
}

void release(void* pointer) noexcept {
  if (pointer == nullptr) return;
  char* block = static_cast<char*>(pointer) - kHeader;
  if (watch.on.load()) {
    // Announced before the second look, so a watch that ends (and waits for
    // the searches) never has its texts changed under one.
    watch.searching.fetch_add(1);
    if (watch.on.load()) search(block);
    watch.searching.fetch_sub(1);
  }
  std::free(block);
}

void* allocate_or_throw(std::size_t size) {
  void* pointer = allocate(size);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete[](void* pointer) noexcept { release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { release(pointer); }

namespace {

using namespace std::chrono_literals;

// Counts the freed blocks that hold any of the texts while it lives.
class FreedBlocksWith {
 public:
  explicit FreedBlocksWith(std::string_view first, std::string_view second = {}) {
    set(0, first);
    set(1, second);
    watch.found = 0;
    watch.on.store(true);
  }
  ~FreedBlocksWith() { stop(); }
  int stop() {
    watch.on.store(false);
    while (watch.searching.load() != 0) std::this_thread::yield();
    return watch.found.load();
  }

 private:
  static void set(int i, std::string_view text) {
    std::memcpy(watch.texts[i], text.data(), std::min(text.size(), sizeof watch.texts[i]));
    watch.sizes[i] = std::min(text.size(), sizeof watch.texts[i]);
  }
};

// A server that never answers and reads nothing for a second, well past a
// request's time-out: a large request's write can't finish in time, and a
// proxy's CONNECT gets no answer. Then it reads what comes until the client
// has gone (under wine a socket's pending write ends only so, and the
// client's context waits for it as it goes) or `done`.
kivtest::HttpServer::RawHandler never_answers(const std::atomic<bool>& done) {
  return [&done](kivtest::Socket socket) {
    const auto deaf_until = std::chrono::steady_clock::now() + 1s;
    while (!done.load() && std::chrono::steady_clock::now() < deaf_until) std::this_thread::sleep_for(10ms);
    std::array<char, 64 * 1024> sink;
    kivtest::set_receive_limit(socket, 100ms);
    while (!done.load()) {
      const std::ptrdiff_t n = kivtest::receive_some(socket, sink);
      if (n == 0 || n == kivtest::kReceiveFailed) return;
    }
  };
}

// A request whose transfer is dropped mid-write (or mid-set-up) when its time
// runs out, the fetcher's context and everything on it with it: no block
// freed meanwhile holds the credential or the proxy's.
TEST(WipedMemory, ARequestDroppedMidWriteLeavesNoCredentialBehind) {
  std::atomic<bool> done{false};
  kivtest::HttpServer server(never_answers(done));
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = true; }
  } ends_with_the_test{done};
  const std::string port = std::to_string(server.port());
  // The credential and the proxy's, as the Proxy-Authorization field carries it
  // ("kivproxyuser:kivproxysecret" in base64).
  const std::string bearer = "Bearer kiv1.wiped-memory-test-credential-" + std::string(40, 'c');
  const std::string proxy_credential = "a2l2cHJveHl1c2VyOmtpdnByb3h5c2VjcmV0";
  const std::string proxy = "http://kivproxyuser:kivproxysecret@127.0.0.1:" + port;
  struct Case {
    const char* name;
    std::string url;
    HttpProxies proxies;
  };
  const Case cases[] = {
      {"directly, the write stalls", "http://127.0.0.1:" + port + "/v1/x", {}},
      {"through a proxy, the write stalls", "http://api.test/v1/x", {proxy, "", ""}},
      {"a tunnel the proxy doesn't answer", "https://api.test/v1/x", {"", proxy, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientOptions options;
    if (c.url.starts_with("https:")) options.tls = tls_config({}, std::nullopt).value();
    options.proxies = c.proxies;
    HttpFetcher fetcher = HttpFetcher::make(std::move(options)).value();
    FetchRequest request{.method = "POST",
                         .url = c.url,
                         .headers = {{"authorization", bearer}},
                         .body = std::string(32 << 20, 'b'),
                         .timeout = 300ms};
    FreedBlocksWith freed(bearer, proxy_credential);
    Fetched got = fetcher.fetch(std::move(request));
    const int found = freed.stop();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().cause.stage, HttpFailure::Stage::TimedOut) << got.error().cause.innermost();
    EXPECT_EQ(found, 0) << "freed blocks held a credential";
  }
}

}  // namespace
