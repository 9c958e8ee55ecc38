// The proxy's update watcher: a task on the proxy's io_context that, every
// 600 s, runs the daily update check on the blocking pool and looks at the
// executable's modification time. Once the file on disk has changed (an
// update replaced it), it waits until no forwarded request is in flight
// (tested every 2 s), sets `stopping` and fires the stop signal, so that
// `kiv proxy` starts the new executable once the server has drained.
//
// The check itself belongs to a higher layer and is passed in. The watcher
// never fails and reports nothing. On any other stop it ends at its next wait
// (`stop`); a check already running is finished first.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "config/app_env.h"
#include "proxy/background_tasks.h"

struct ProxyState;

// The daily update check, run with a copy of the proxy's run context.
using UpdateCheck = std::function<void(const AppEnv&)>;

struct UpdateWatchTimes {
  std::chrono::milliseconds check_period{600000};
  std::chrono::milliseconds drain_step{2000};
};

// The watcher's periods. A test build (never a release build) lets the
// environment shorten them: KIV_TEST_UPDATE_CHECK_MS and KIV_TEST_UPDATE_DRAIN_MS.
UpdateWatchTimes update_watch_times(const AppEnv& env);

boost::asio::awaitable<void> watch_for_update(std::shared_ptr<ProxyState> state, UpdateCheck check,
                                              UpdateWatchTimes times, std::shared_ptr<TaskStop> stop);
