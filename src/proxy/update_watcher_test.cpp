/*
 * Runs watch_for_update on a test-owned io_context thread and one-thread pool, with a temporary
 * file standing in as the executable. The periods are cut to 20 ms for the check and 10 ms for the
 * drain step, and the check only counts its calls. Each test then changes, removes or recreates
 * the file, or holds a request in flight. It watches `ended_` (set by the spawn's completion
 * handler) and `state_->stopping` to see whether the watcher stopped the proxy. A last test covers
 * how update_watch_times reads its periods from the environment.
 */
#include "proxy/update_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <functional>
#include <thread>

#include "kiv_version.h"
#include "proxy/server.h"
#include "testing/temp_dir.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The watcher on a context of its own, with short periods and a counting check.
class UpdateWatcherTest : public ::testing::Test {
 protected:
  // The file must exist before start(), so the watcher can read a first modification time;
  // ProxyState is given this path as its executable, plus the test's io_context and pool
  // executors.
  void SetUp() override {
    exe_ = dir_ / "kiv";
    std::ofstream(exe_) << "program";
    AppEnv env;
    env.exe_path = exe_;
    state_ = std::make_shared<ProxyState>(std::move(env), "http://127.0.0.1:9", Secret("kiv-local-test"), "f",
                                          ModelApiClient{}, 0, io_.get_executor(), pool_.get_executor());
  }
  // The context is stopped before the join, because the work guard in start() would otherwise keep
  // io_.run() from ever returning.
  void TearDown() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
    pool_.join();
  }
  void start() {
    UpdateCheck check = [this](const AppEnv& env) {
      EXPECT_EQ(env.exe_path, exe_);
      ++checks_;
    };
    // {20ms, 10ms} fills check_period and drain_step in order; the completion handler sets
    // `ended_` whether the watcher returned or threw.
    asio::co_spawn(io_, watch_for_update(state_, std::move(check), {20ms, 10ms}, std::make_shared<TaskStop>()),
                   [this](std::exception_ptr) { ended_ = true; });
    thread_ = std::thread([this] {
      // The guard keeps run() busy after the watcher has ended, so the thread lives until TearDown
      // stops the context.
      auto work = asio::make_work_guard(io_);
      io_.run();
    });
    // The first time stamp is read before the first check.
    EXPECT_TRUE(eventually([this] { return checks_ > 0; }));
  }
  // Waits (up to 30 s, for a loaded machine) until `done` holds.
  static bool eventually(const std::function<bool()>& done) {
    // 3000 rounds of 10 ms give the 30 s upper bound; the final done() call reports a success that
    // came during the last sleep.
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  }
  // Waits for the watcher to end on its own.
  bool ended_eventually() {
    return eventually([this] { return ended_.load(); });
  }
  void touch() {
    // The smallest step the clock type allows, so any change of the time stamp must count, not
    // just a coarse one.
    const auto later = fs::last_write_time(exe_) + 1ns;
    fs::last_write_time(exe_, later);
  }

  kivtest::TempDir dir_{"kiv-watcher"};
  fs::path exe_;
  asio::io_context io_;
  asio::thread_pool pool_{1};
  std::thread thread_;
  std::shared_ptr<ProxyState> state_;
  std::atomic<int> checks_{0};
  std::atomic<bool> ended_{false};
};

TEST_F(UpdateWatcherTest, AChangeOfOneNanosecondStopsTheProxyForTheUpdate) {
  start();
  // Two checks make sure the first time stamp was taken and a whole period has passed without a
  // stop.
  ASSERT_TRUE(eventually([this] { return checks_ >= 2; }));
  EXPECT_FALSE(ended_) << "nothing changed yet";
  touch();
  ASSERT_TRUE(ended_eventually());
  EXPECT_TRUE(state_->stopping.load());
}

TEST_F(UpdateWatcherTest, ARemovedExecutableCountsAsChanged) {
  start();
  // The file is removed without touching anything else; the watcher must treat a time stamp it
  // can't read as a change.
  fs::remove(exe_);
  ASSERT_TRUE(ended_eventually());
  EXPECT_TRUE(state_->stopping.load());
}

TEST_F(UpdateWatcherTest, ItWaitsUntilNoRequestIsInFlight) {
  // One request counts as in flight before the change, so the watcher must keep waiting in its
  // drain steps.
  state_->in_flight->store(1);
  start();
  touch();
  // 200 ms is about 20 drain steps of 10 ms, long enough for a stop that shouldn't happen to show.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(ended_);
  EXPECT_FALSE(state_->stopping.load());
  state_->in_flight->store(0);
  ASSERT_TRUE(ended_eventually());
  EXPECT_TRUE(state_->stopping.load());
}

TEST_F(UpdateWatcherTest, WithoutAFirstTimeStampItOnlyChecks) {
  // With no file at start there is no first time stamp, so a file created later must not look like
  // an update.
  fs::remove(exe_);
  start();
  std::ofstream(exe_) << "a new program";
  const int before = checks_;
  // Three more checks prove the watcher kept running its periods instead of stopping.
  EXPECT_TRUE(eventually([&] { return checks_ >= before + 3; }));
  EXPECT_FALSE(ended_);
  EXPECT_FALSE(state_->stopping.load());
}

TEST(UpdateWatchTimes, ThePeriodsAndTheTestBuildsSeam) {
  AppEnv env;
  EXPECT_EQ(update_watch_times(env).check_period, 600s);
  EXPECT_EQ(update_watch_times(env).drain_step, 2s);
  // "x" isn't a number, so the drain step must keep its 2 s default in every build.
  env.env_snapshot = {{"KIV_TEST_UPDATE_CHECK_MS", "250"}, {"KIV_TEST_UPDATE_DRAIN_MS", "x"}};
#if KIV_RELEASE_BUILD
  EXPECT_EQ(update_watch_times(env).check_period, 600s);
#else
  EXPECT_EQ(update_watch_times(env).check_period, 250ms);
#endif
  EXPECT_EQ(update_watch_times(env).drain_step, 2s);
}

}  // namespace
