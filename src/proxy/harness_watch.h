// Noticing a harness that has gone while its request waits: for its
// credential, for the model API's answer head, or for the next part of the
// answer body. A write to the harness notices a hang-up by itself; a wait
// doesn't, so without this a request whose harness left would keep the model
// generating for nobody and stay counted in flight for as long as the model
// API is silent.
//
// Contract:
//   - A HarnessWatch lives for one forwarded request, made once its body is
//     read and dropped when the request ends, on the connection's executor.
//     Making and dropping it costs a lock and two links, no clock and no
//     I/O: a request that ends soon is never looked at.
//   - HarnessWatches::sweep, run every kHarnessSweepInterval, arms each
//     request that was already waiting at the sweep before (so it has waited
//     one to two intervals): on the connection's executor it waits for the
//     harness socket to become readable and looks at once (a one-byte peek,
//     since the close may have come before the wait).
//   - End of stream or an error there: the harness has gone. gone() turns
//     true and the action given to on_gone runs on the connection's
//     executor: it closes the model API transfer or ends the credential wait.
//     A harness that only shut its sending side down counts as gone too.
//   - Bytes there are a pipelined next request: they stay unread for the
//     connection's next read, and the request is not looked at again.
//   - Dropping the watch cancels its wait; nothing of it runs afterwards.
//
// Thread safety: HarnessWatches may be used from any thread. A HarnessWatch,
// and the action it is given, only on the connection's executor, which runs
// one handler at a time (an io context's thread, or a strand).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

inline constexpr std::chrono::milliseconds kHarnessSweepInterval{250};

class HarnessWatches;

class HarnessWatch {
 public:
  HarnessWatch(HarnessWatches& watches, boost::asio::ip::tcp::socket& harness);
  ~HarnessWatch();
  HarnessWatch(const HarnessWatch&) = delete;
  HarnessWatch& operator=(const HarnessWatch&) = delete;

  bool gone() const { return gone_; }
  // What to end when the harness goes (empty: nothing); replaced by the next
  // call. Runs at most once.
  void on_gone(std::function<void()> action) { action_ = std::move(action); }

 private:
  friend class HarnessWatches;
  struct Armed;
  void harness_gone();

  HarnessWatches& watches_;
  boost::asio::ip::tcp::socket& harness_;
  std::function<void()> action_;
  bool gone_ = false;
  // Under the watches' mutex: the place in the list of requests not yet
  // armed, the sweep it was made after, and its arming once armed.
  HarnessWatch* previous_ = nullptr;
  HarnessWatch* next_ = nullptr;
  bool listed_ = true;
  std::uint64_t made_after_ = 0;
  std::shared_ptr<Armed> armed_;
};

class HarnessWatches {
 public:
  HarnessWatches() = default;
  HarnessWatches(const HarnessWatches&) = delete;
  HarnessWatches& operator=(const HarnessWatches&) = delete;

  // Arms every request that was already waiting at the previous sweep.
  void sweep();

 private:
  friend class HarnessWatch;
  std::mutex mutex_;
  // The requests not yet armed, oldest first, so a sweep stops at the first
  // one too young.
  HarnessWatch* first_ = nullptr;
  HarnessWatch* last_ = nullptr;
  std::uint64_t sweeps_ = 0;
};
