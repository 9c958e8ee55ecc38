// The keep-alive pool: idle connections per io context and route.
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/query.hpp>

#include "http/connection.h"

namespace asio = boost::asio;

namespace http_client {

namespace {

constexpr std::size_t kMaxIdlePerOrigin = 256;

asio::execution_context* context_of(const asio::any_io_executor& executor) {
  return &asio::query(executor, asio::execution::context_as<asio::execution_context&>);
}

}  // namespace

ConnectionPtr ConnectionPool::take(const asio::any_io_executor& executor, const std::string& route) {
  std::lock_guard lock(mutex_);
  auto it = idle_.find({context_of(executor), route});
  if (it == idle_.end()) return nullptr;
  auto& list = it->second;
  const auto now = Clock::now();
  while (!list.empty()) {
    ConnectionPtr connection = std::move(list.back());
    list.pop_back();
    if (now - connection->idle_since < idle_limit_) {
      connection->reused = true;
      return connection;
    }
  }
  return nullptr;
}
void ConnectionPool::give_back(const asio::any_io_executor& executor, const std::string& route,
                               ConnectionPtr connection) {
  connection->idle_since = Clock::now();
  std::lock_guard lock(mutex_);
  auto& list = idle_[{context_of(executor), route}];
  // The oldest go first: they are the likeliest to have been closed.
  if (list.size() >= kMaxIdlePerOrigin) list.erase(list.begin());
  list.push_back(std::move(connection));
}
std::size_t ConnectionPool::idle_count() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [key, list] : idle_) n += list.size();
  return n;
}
void ConnectionPool::clear() {
  std::map<Key, std::vector<ConnectionPtr>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(idle_);
  }
}

}  // namespace http_client
