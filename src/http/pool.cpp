// The keep-alive pool: idle connections per io context and route.
#include <algorithm>
#include <iterator>

#include "http/connection.h"

namespace asio = boost::asio;

namespace http_client {

namespace {

// Cap per context and route key; once a list is full, give_back drops its oldest entry.
constexpr std::size_t kMaxIdlePerOrigin = 256;

}  // namespace

// Pops from the back, newest first, and discards connections idle for idle_limit_ or longer on the
// way; an emptied list keeps its map entry.
ConnectionPtr ConnectionPool::take(asio::execution_context* context, std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = idle_.find(KeyLess::View{context, key});
  if (it == idle_.end()) return nullptr;
  auto& list = it->second;
  const auto now = Clock::now();
  while (!list.empty()) {
    ConnectionPtr connection = std::move(list.back());
    list.pop_back();
    // The list is in give-back order, so a stale back means every older entry is stale too, and
    // the loop then empties the list.
    if (now - connection->idle_since < idle_limit_) {
      connection->reused = true;
      return connection;
    }
  }
  return nullptr;
}
void ConnectionPool::give_back(asio::execution_context* context, ConnectionPtr connection) {
  // Stamped before locking; take compares this time against idle_limit_.
  connection->idle_since = Clock::now();
  const std::string_view key = connection->route.key;
  std::unique_lock lock(mutex_);
  // Connections of a closed context are never pooled; unlocking first lets the connection be
  // destroyed outside the mutex.
  if (std::ranges::find(closed_, context) != closed_.end()) {
    lock.unlock();
    return;  // `connection` goes here, on its own context's thread
  }
  auto it = idle_.find(KeyLess::View{context, key});
  // The Key owns a copy of the route key, while lookups use a View of context and string_view, so
  // a lookup builds no string.
  if (it == idle_.end()) it = idle_.emplace(Key{context, std::string(key)}, std::vector<ConnectionPtr>{}).first;
  auto& list = it->second;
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
// Marks the context closed, so that later give_back calls keep nothing for it, and takes out all
// of its idle connections.
void ConnectionPool::close(asio::execution_context* context) {
  std::vector<ConnectionPtr> dropped;
  {
    std::lock_guard lock(mutex_);
    if (std::ranges::find(closed_, context) == closed_.end()) closed_.push_back(context);
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (it->first.first != context) {
        ++it;
        continue;
      }
      // dropped holds the connections until the lock is released, so they are destroyed outside
      // the mutex.
      std::ranges::move(it->second, std::back_inserter(dropped));
      it = idle_.erase(it);
    }
  }
}
void ConnectionPool::clear() {
  std::map<Key, std::vector<ConnectionPtr>, KeyLess> dropped;
  {
    std::lock_guard lock(mutex_);
    // The swapped-out map is destroyed after the lock goes, so the connections are never destroyed
    // while the mutex is held.
    dropped.swap(idle_);
  }
}

}  // namespace http_client
