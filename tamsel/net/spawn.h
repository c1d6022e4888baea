// Detached tasks that belong to an object. co_spawn starts a task through its executor's queue,
// so a task whose body takes shared_from_this() holds nothing while it waits to start: if the
// last owner lets go in between, the task starts on a freed object. spawnHeld makes the task
// hold its object from the moment it is spawned until its frame is gone.
#pragma once
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace tamsel::net {

namespace detail {
// keep is a parameter, so the frame owns it from creation; task's frame goes first.
template <class T>
boost::asio::awaitable<void> holding(std::shared_ptr<T> keep, boost::asio::awaitable<void> task) {
  co_await std::move(task);
}
}  // namespace detail

// ex: an executor or an execution context, as for co_spawn.
template <class ExecutorOrContext, class T>
void spawnHeld(ExecutorOrContext&& ex, std::shared_ptr<T> keep, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(std::forward<ExecutorOrContext>(ex), detail::holding(std::move(keep), std::move(task)),
                        boost::asio::detached);
}

}  // namespace tamsel::net
