#include "core/async/wait_list.hpp"

#include <boost/asio/post.hpp>

namespace kavlo::async::detail {

void complete(Waiter w, error_code ec) {
  auto ex = w.work;
  asio::post(ex, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
}

}  // namespace kavlo::async::detail
