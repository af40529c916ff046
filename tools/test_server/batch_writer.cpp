#include <vector>

#include "sessions.hpp"

namespace kavlo::test_server {

namespace {
constexpr size_t kWriteBatch = 256 * 1024;  // bytes of queued messages sent at once
}  // namespace

boost::asio::awaitable<void> write_batches(transport::WsStream& ws,
                                           async::Receiver<std::optional<transport::WsMessage>> out) {
  std::vector<transport::WsMessage> batch;
  // Idle, woken inside the next send (its senders hold the sealing lock,
  // which the writer never takes); in a burst, by a turn of the loop.
  async::BurstWake burst(out);
  bool end = false;
  while (!end) {
    burst.waiting();
    auto m = co_await out.recv();
    if (!m || !*m) break;
    size_t bytes = (*m)->data.size();
    batch.push_back(std::move(**m));
    while (bytes < kWriteBatch) {
      auto more = out.try_recv();
      if (!more) break;
      if (!*more) {
        end = true;
        break;
      }
      bytes += (*more)->data.size();
      batch.push_back(std::move(**more));
    }
    burst.took(batch.size());
    auto w = co_await ws.write_all(batch);
    batch.clear();
    if (!w) {
      ws.close_transport();
      break;
    }
  }
}

}  // namespace kavlo::test_server
