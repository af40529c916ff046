// ask_nameserver against a scripted nameserver on loopback: which datagrams
// count as the answer, how much of one is kept, and what three unanswered
// attempts end with. The resolver's and the DNS proxy's tests cover the
// sockets, IDs and wording through their callers.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "client/routing/nameserver_client.hpp"
#include "core/endpoint_text.hpp"
#include "fake_nameserver.hpp"
#include "routing_test_support.hpp"

namespace kavlo::routing {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::udp;
using testing::FakeNameserver;
using testing::Outgoing;
using testing::Received;
using testing::run_on;

// A query of `size` bytes whose first two are the attempt's number, so each
// attempt's datagram can be told apart.
NameserverQuery numbered_query(std::shared_ptr<std::atomic<int>> attempts, size_t size = 32) {
  return {[attempts, size] {
            const int n = ++*attempts;
            Bytes q(size, 0x61);
            q[0] = 0;
            q[1] = static_cast<uint8_t>(n);
            return q;
          },
          // An answer repeats the query's first two bytes.
          [](ByteView reply, ByteView query) { return reply.size() >= 2 && reply[0] == query[0] && reply[1] == query[1]; }};
}

Result<Bytes> ask(boost::asio::thread_pool& pool, udp::endpoint ns, NameserverQuery q, NameserverExchange x) {
  return run_on(pool, [](udp::endpoint ns, NameserverQuery q, NameserverExchange x) -> boost::asio::awaitable<Result<Bytes>> {
    co_return co_await ask_nameserver(ns, q, x);
  }(ns, std::move(q), x));
}

Bytes reply_to(const Received& r, size_t size) {
  Bytes out(size, 0x62);
  out[0] = r.bytes[0];
  out[1] = r.bytes[1];
  return out;
}

TEST(NameserverClient, TakesTheNameserversOwnAnswerCutToTheLimit) {
  const struct {
    const char* name;
    FakeNameserver::Script script;
    size_t max_reply;
    size_t answer_size;  // 0: no answer, the query fails
    int attempts;
  } kCases[] = {
      {"answered at once", [](const Received& r, size_t) { return std::vector<Outgoing>{{reply_to(r, 100)}}; }, 512,
       100, 1},
      {"a longer answer is cut",
       [](const Received& r, size_t) { return std::vector<Outgoing>{{reply_to(r, 600)}}; }, 512, 512, 1},
      {"or kept whole under a larger limit",
       [](const Received& r, size_t) { return std::vector<Outgoing>{{reply_to(r, 600)}}; }, 65535, 600, 1},
      {"a forgery from another port and a stray datagram are dropped",
       [](const Received& r, size_t) {
         Bytes stray = reply_to(r, 40);
         stray[1] ^= 0xFF;
         return std::vector<Outgoing>{{reply_to(r, 50), true}, {stray}, {reply_to(r, 60)}};
       },
       512, 60, 1},
      {"only the third attempt is answered",
       [](const Received& r, size_t index) {
         return index == 2 ? std::vector<Outgoing>{{reply_to(r, 70)}} : std::vector<Outgoing>{};
       },
       512, 70, 3},
      {"an answer to an earlier attempt does not count",
       [](const Received& r, size_t index) {
         if (index == 0) return std::vector<Outgoing>{};
         Bytes late = reply_to(r, 80);
         late[1] = 1;  // the first attempt's number
         return std::vector<Outgoing>{{late}};
       },
       512, 0, 3},
  };
  boost::asio::thread_pool pool(2);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeNameserver ns(c.script);
    auto attempts = std::make_shared<std::atomic<int>>(0);
    const NameserverExchange x{150ms, 10ms, c.max_reply, {}, false};
    auto r = ask(pool, ns.endpoint(), numbered_query(attempts), x);
    EXPECT_EQ(*attempts, c.attempts);
    EXPECT_EQ(ns.received().size(), static_cast<size_t>(c.attempts));
    if (c.answer_size == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "Nameserver " + endpoint_text(ns.endpoint()) +
                                         " failed after 3 attempts — last: timeout (0s)");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->size(), c.answer_size);
    }
  }
  pool.join();
}

}  // namespace
}  // namespace kavlo::routing
