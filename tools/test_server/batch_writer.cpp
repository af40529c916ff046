#include <chrono>
#include <vector>

#include "sessions.hpp"

namespace kavlo::test_server {

namespace {
constexpr size_t kWriteBatch = 256 * 1024;  // bytes of queued messages sent at once
// A writer that waited long for its message, and found it alone, is woken
// inside the next send (its senders hold the sealing lock, which it never
// takes); one that waited less than this is in a burst, and is woken by a
// turn of the loop, which lets the burst queue more for the same write.
constexpr auto kBurstGap = std::chrono::microseconds(100);
}  // namespace

boost::asio::awaitable<void> write_batches(transport::WsStream& ws,
                                           async::Receiver<std::optional<transport::WsMessage>> out) {
  std::vector<transport::WsMessage> batch;
  out.wake_in_place(true);  // nothing sent yet: idle
  bool end = false;
  while (!end) {
    const auto asked = std::chrono::steady_clock::now();
    auto m = co_await out.recv();
    if (!m || !*m) break;
    const bool waited_long = std::chrono::steady_clock::now() - asked >= kBurstGap;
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
    out.wake_in_place(waited_long && batch.size() == 1);  // several found: a burst, whatever the wait
    auto w = co_await ws.write_all(batch);
    batch.clear();
    if (!w) {
      ws.close_transport();
      break;
    }
  }
}

}  // namespace kavlo::test_server
