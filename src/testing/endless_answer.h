// A server whose answer never ends inside its framing (a chunk-size line
// that goes on and on, trailer fields without end), for tests that bound
// what the client holds of what a server sends. Each connection reads the
// request's head, writes `head`, then `filler` again and again, as fast as
// the client takes it, until `total` bytes are out or the client goes away.
//
//   kivtest::EndlessAnswer endless(kivtest::answer_head(200, {"Transfer-Encoding: chunked"}) + "1;x=",
//                                  std::string(64 * 1024, 'a'), 128 << 20);
//   call(endless.server.url("/v1/x"));  // must fail early, holding a few KiB
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "testing/http_server.h"

namespace kivtest {

// Header or trailer lines "<name>: xxx…" of 66 bytes each, at least `bytes`
// of them in all: a filler for fields that never end.
std::string field_lines(std::string_view name, std::size_t bytes = 64 * 1024);

class EndlessAnswer {
 public:
  EndlessAnswer(std::string head, std::string filler, std::size_t total);
  // The bytes of filler written so far, on every connection.
  std::size_t sent() const { return sent_->load(); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> sent_ = std::make_shared<std::atomic<std::size_t>>(0);

 public:
  HttpServer server;  // last: stopped before the rest goes
};

}  // namespace kivtest
