/*
 * Checks that the shutdown listener, run on a two-thread pool, turns the first termination signal
 * into a single set-and-close of a watch flag and swallows later signals without the process
 * dying. The test sends SIGTERM to its own process and waits for the flag. It then sends SIGINT
 * and has a coroutine count flag changes until the channel closes. Log output goes to a local
 * string, so exactly one shutdown line can be counted at the end.
 */
#include "client/shell/shutdown.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "core/log.hpp"

namespace kavlo::shell {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The sink lambda reaches the test's local log string through this pointer, so the sink is cleared
// before that string goes out of scope.
std::string* g_log = nullptr;

TEST(ShutdownListener, FirstSignalSetsAndClosesTheFlagLaterOnesAreSwallowed) {
  std::string log;
  g_log = &log;
  log::configure(log::Level::Info, false);
  log::set_sink([](std::string_view s) { g_log->append(s); });
  {
    asio::thread_pool pool(2);
    auto listener = ShutdownListener::listen(pool.get_executor());
    ASSERT_TRUE(listener) << listener.error().report();
    auto [tx, rx] = async::watch_flag();
    (*listener)->start(std::move(tx));
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    // Both pending at once, the kernel would hand over SIGINT first: send it
    // only once SIGTERM has been taken.
    for (int i = 0; i < 500 && !rx.is_set(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);  // still caught: the process lives on
    // -1 means the counting coroutine has not finished; the polling loop below waits for it to
    // become 0 or more.
    std::atomic<int> changes{-1};
    // The receiver is copied into the coroutine; each awaited change adds one, and the loop ends
    // once the sender side closes.
    asio::co_spawn(pool, [r = rx, &changes]() mutable -> asio::awaitable<void> {
      int n = 0;
      while (co_await r.changed()) ++n;  // ends at the close
      changes = n;
    }, asio::detached);
    for (int i = 0; i < 500 && changes < 0; ++i) std::this_thread::sleep_for(10ms);
    // Exactly one change shows the later SIGINT neither set nor closed the flag a second time.
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(rx.is_set());
    // Leaves time for any late handling of SIGINT to log before the pool stops, so a second
    // shutdown line would still be counted.
    std::this_thread::sleep_for(50ms);
    pool.stop();
    pool.join();
  }
  log::set_sink(nullptr);
  size_t lines = 0;
  for (size_t at = log.find("initiating graceful shutdown"); at != std::string::npos;
       at = log.find("initiating graceful shutdown", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find(" INFO kavlo: Received SIGTERM, initiating graceful shutdown...\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace kavlo::shell
