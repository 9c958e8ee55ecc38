// run_blocking: calls a blocking function on the proxy's thread pool from a
// coroutine and gives back its result. It holds the one workaround for GCC 12,
// which destroys a lambda's captures twice when the lambda is a temporary in a
// co_await expression: the call goes into a named coroutine that takes the
// function and its arguments by value, and that job is handed to co_spawn.
// An exception from the function comes out of the co_await, as co_spawn's do.
//
// No cancellation reaches the job: the caller's cancellation slot is not
// handed to co_spawn. In Boost 1.81 a cancellation forwarded across a co_spawn
// onto another executor throws on the pool's thread once the job returns
// (std::terminate), and the handler that forwards it can run on the pool after
// the caller's slot has freed it. A job that has started runs to its end; its
// caller learns of a stop once it is back (proxy/background_tasks.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <type_traits>
#include <utility>

namespace blocking_job_detail {

template <class R, class Fn, class... Args>
boost::asio::awaitable<R> call(Fn fn, Args... args) {
  co_return std::invoke(std::move(fn), std::move(args)...);
}

}  // namespace blocking_job_detail

// fn(args...) on `pool`; fn and args are moved into the job.
template <class Executor, class Fn, class... Args>
boost::asio::awaitable<std::invoke_result_t<Fn, Args...>> run_blocking(Executor pool, Fn fn, Args... args) {
  using R = std::invoke_result_t<Fn, Args...>;
  boost::asio::awaitable<R> job = blocking_job_detail::call<R>(std::move(fn), std::move(args)...);
  co_return co_await boost::asio::co_spawn(
      pool, std::move(job),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}
