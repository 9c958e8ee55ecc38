// Noticing a harness that has gone while its request waits: for its
// credential, for the model API's answer head, or for the next part of the
// answer body. A write to the harness notices a hang-up by itself; a wait
// doesn't, so without this a request whose harness left would keep the model
// generating for nobody and stay counted in flight for as long as the model
// API is silent.
//
// Contract:
//   - A connection holds one HarnessWatch::Opened, made after its socket and
//     gone before it: a sweep sees the watch only while it is open. Each
//     forwarded request is a Watched span of it, from once its body
//     is read until it is done with. A span costs two stores that a sweep
//     reads, no lock, no clock and no I/O: a request that ends soon is never
//     looked at.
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
//   - The span's end cancels its wait; nothing of it runs afterwards.
//
// Thread safety: HarnessWatches may be used from any thread. A HarnessWatch,
// and the action it is given, only on the connection's executor, which runs
// one handler at a time (an io context's thread, or a strand).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

inline constexpr std::chrono::milliseconds kHarnessSweepInterval{250};

class HarnessWatches;

class HarnessWatch : public std::enable_shared_from_this<HarnessWatch> {
 public:
  // What to end when the harness goes, with its context.
  using Action = void (*)(void* context);

  // A connection's watch, registered with `watches` for as long as this
  // lives. Its end closes the watch: no sweep sees it again, and a wait that
  // is left ends without touching the socket.
  class Opened {
   public:
    Opened(HarnessWatches& watches, boost::asio::ip::tcp::socket& harness);
    ~Opened() { watch_->close(); }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    HarnessWatch& operator*() const { return *watch_; }

   private:
    std::shared_ptr<HarnessWatch> watch_;  // shared with its wait's handler
  };

  HarnessWatch(HarnessWatches& watches, boost::asio::ip::tcp::socket& harness);
  HarnessWatch(const HarnessWatch&) = delete;
  HarnessWatch& operator=(const HarnessWatch&) = delete;

  // One request's span of the watch.
  class Watched {
   public:
    explicit Watched(HarnessWatch& watch) : watch_(watch) { watch_.begin(); }
    ~Watched() { watch_.end(); }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

   private:
    HarnessWatch& watch_;
  };

  // Whether the harness of the request under way has gone.
  bool gone() const { return gone_; }
  // Replaces the action (none: nothing to end). Runs at most once.
  void on_gone(Action action, void* context) {
    action_ = action;
    context_ = context;
  }

 private:
  friend class HarnessWatches;
  void close();
  void begin();
  void end();
  // Arms the watch for request `request` if it still waits.
  void arm(std::uint64_t request);
  // Waits for readability, then looks.
  void watch(std::uint64_t request);
  void wait(std::uint64_t request);
  void woke(const boost::system::error_code& error, std::uint64_t request);
  void look(std::uint64_t request);
  bool armed_for(std::uint64_t request) const;
  void stop_waiting();

  HarnessWatches& watches_;
  const boost::asio::any_io_executor executor_;
  // Written on the connection's executor, read by sweeps: the request that
  // waits (0: none) and the sweep it began after.
  std::atomic<std::uint64_t> waiting_request_{0};
  std::atomic<std::uint64_t> waiting_since_{0};
  // The connection's executor only.
  boost::asio::ip::tcp::socket* harness_;  // none once closed
  std::uint64_t request_ = 0;              // the request under way, or the last one
  bool busy_ = false;                      // a request is under way
  std::uint64_t armed_ = 0;                // the request the watch is armed for (0: none)
  std::uint64_t rearm_ = 0;                // to arm once the wait before has ended
  bool waiting_ = false;                   // a wait's handler is still to run
  bool gone_ = false;
  Action action_ = nullptr;
  void* context_ = nullptr;
  // Holds the wait's cancellation (on Windows, the wait's own OVERLAPPED):
  // it goes with the last handler of the watch.
  boost::asio::cancellation_signal cancel_;
  // Under the watches' mutex.
  HarnessWatch* previous_ = nullptr;
  HarnessWatch* next_ = nullptr;
  std::uint64_t posted_for_ = 0;  // the last request a sweep armed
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
  HarnessWatch* first_ = nullptr;  // every open connection's watch
  std::atomic<std::uint64_t> sweeps_{0};
};
