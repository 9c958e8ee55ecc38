// The pool of a context that is about to go: close_context drops its idle
// connections and keeps none that a transfer still running gives back later,
// while the pools of the other contexts stay as they are.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "http/client.h"
#include "testing/http_server.h"

namespace asio = boost::asio;

namespace {

// One whole transfer on `context`, run there until it ends; the transfer is
// dropped after its body (its connection goes back to the pool, or not).
bool transfer_on(asio::io_context& context, HttpClient& client, const std::string& url) {
  std::optional<bool> done;
  auto run = [](HttpClient& c, std::string u, asio::any_io_executor executor) -> asio::awaitable<bool> {
    auto transfer = c.start(ClientRequest{"GET", std::move(u), {}, nullptr}, executor);
    HeadResult head = co_await transfer->head();
    if (!head || head->status != 200) co_return false;
    if (head->body_complete) co_return true;
    for (;;) {
      ChunkResult chunk = co_await transfer->read();
      if (!chunk) co_return false;
      if (chunk->end) co_return true;
    }
  };
  asio::co_spawn(context, run(client, url, context.get_executor()),
                 [&](std::exception_ptr failure, bool ok) { done = !failure && ok; });
  context.restart();
  context.run();
  return done.value_or(false);
}

TEST(ConnectionPoolClose, AClosedContextKeepsNoConnectionAndTheOthersKeepTheirs) {
  kivtest::HttpServer server([](const kivtest::HttpRequest&) { return kivtest::fixed_answer(200, {}, "ok"); });
  std::array<asio::io_context, 2> contexts;
  std::shared_ptr<HttpClient> client = HttpClient::make({}).value();

  ASSERT_TRUE(transfer_on(contexts[0], *client, server.url("/a")));
  ASSERT_TRUE(transfer_on(contexts[1], *client, server.url("/b")));
  ASSERT_EQ(client->idle_connections(), 2u);

  auto close_here = [](HttpClient& c) -> asio::awaitable<void> { c.close_context(co_await asio::this_coro::executor); };
  asio::co_spawn(contexts[1], close_here(*client), asio::detached);
  contexts[1].restart();
  contexts[1].run();
  EXPECT_EQ(client->idle_connections(), 1u) << "the closed context's idle connection is dropped";

  // A transfer that ends on the closed context gives its connection back in
  // vain; on the other context the connection is still reused.
  ASSERT_TRUE(transfer_on(contexts[1], *client, server.url("/c")));
  EXPECT_EQ(client->idle_connections(), 1u);
  ASSERT_TRUE(transfer_on(contexts[0], *client, server.url("/d")));
  EXPECT_EQ(client->idle_connections(), 1u);
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(server.connections(), 3) << "/d reused the first context's connection";
}

}  // namespace
