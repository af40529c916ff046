#pragma once
// spawn_blocking runs a blocking call on a pool kept for such work and
// resumes the caller on its own executor with the result.

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavlo::async {

namespace detail {
// call_blocking takes `fn` as a parameter, so it lives in the coroutine frame:
// a lambda coroutine would keep only a pointer to a closure that co_spawn
// destroys before the call runs.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> call_blocking(Fn fn) {
  co_return fn();
}
}  // namespace detail

template <class Fn>
auto spawn_blocking(boost::asio::any_io_executor blocking, Fn fn)
    -> boost::asio::awaitable<std::invoke_result_t<Fn&>> {
  co_return co_await boost::asio::co_spawn(blocking, detail::call_blocking(std::move(fn)), boost::asio::use_awaitable);
}

}  // namespace kavlo::async
