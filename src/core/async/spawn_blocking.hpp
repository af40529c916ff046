#pragma once
// spawn_blocking runs a blocking call on a pool kept for such work and
// resumes the caller on its own executor with the result.

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavlo {

template <class Fn>
auto spawn_blocking(boost::asio::any_io_executor blocking, Fn fn)
    -> boost::asio::awaitable<std::invoke_result_t<Fn&>> {
  using R = std::invoke_result_t<Fn&>;
  co_return co_await boost::asio::co_spawn(
      blocking, [fn = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return fn(); },
      boost::asio::use_awaitable);
}

}  // namespace kavlo
