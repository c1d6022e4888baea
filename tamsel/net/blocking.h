// Runs a blocking call (an outbound HTTP request, a file read) on a separate pool of threads and resumes
// the awaiting coroutine on its own executor with the result.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamsel::net {

template <class F>
auto blocking(boost::asio::thread_pool& pool, F fn) -> boost::asio::awaitable<decltype(fn())> {
  using R = decltype(fn());
  co_return co_await boost::asio::co_spawn(
      pool.get_executor(), [f = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return f(); },
      boost::asio::use_awaitable);
}

}  // namespace tamsel::net
