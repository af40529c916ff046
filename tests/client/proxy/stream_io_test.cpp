// A flow's chunks read as one stream through a BufferedReader: lines across
// chunk boundaries, copies that lend the chunks in place, and a broken flow.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "client/proxy/stream_io.hpp"
#include "core/async/channel.hpp"

namespace kavlo::proxy {
namespace {

class StringSink final : public ByteSink {
 public:
  asio::awaitable<Result<void>> write_all(ByteView data) override {
    text.append(data.begin(), data.end());
    ++writes;
    co_return Result<void>();
  }
  std::string text;
  int writes = 0;
};

// GatherSink keeps what each write took, to see the writes a copy makes.
class GatherSink final : public ByteSink {
 public:
  asio::awaitable<Result<void>> write_all(ByteView data) override {
    writes.emplace_back(data.begin(), data.end());
    co_return Result<void>();
  }
  asio::awaitable<Result<void>> write_views(std::span<const ByteView> views) override {
    std::string one;
    for (const ByteView& v : views) one.append(v.begin(), v.end());
    writes.push_back(std::move(one));
    co_return Result<void>();
  }
  std::vector<std::string> writes;
};

template <class F>
void run(F f) {
  asio::io_context ioc;
  bool done = false;
  asio::co_spawn(ioc, f(), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  ioc.run();
  ASSERT_TRUE(done);
}

Bytes chunk(const std::string& s) { return Bytes(s.begin(), s.end()); }

// expect_lines reads one line through `reader` for each of `want`.
template <class... Lines>
asio::awaitable<void> expect_lines(BufferedReader& reader, Lines... want) {
  const std::array<std::string_view, sizeof...(Lines)> all{std::string_view(want)...};
  for (std::string_view w : all) {
    std::string line;
    EXPECT_TRUE(co_await reader.read_line(line, 100));
    EXPECT_EQ(line, w);
  }
}

TEST(ChannelStream, LinesCrossChunksAndCopiesTakeExactlyWhatTheyAskFor) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = async::unbounded_channel<Bytes>();
    for (const char* c : {"HTTP/1.1 200 OK\r", "\nContent-Length: 12\r\n\r\nhello", " wor", "ld!tail", "-end"})
      tx.try_send(chunk(c));
    tx = {};
    ChannelSource source(rx);
    BufferedReader reader(source, 16);
    co_await expect_lines(reader, "HTTP/1.1 200 OK\r\n", "Content-Length: 12\r\n", "\r\n");
    StringSink body;
    auto n = co_await reader.copy(12, body);  // buffered bytes first, then lent chunks
    EXPECT_EQ(n.value(), 12u);
    EXPECT_EQ(body.text, "hello world!");
    StringSink rest;
    EXPECT_TRUE(co_await reader.copy_to_end(rest));
    EXPECT_EQ(rest.text, "tail-end");
    StringSink nothing;
    EXPECT_EQ((co_await reader.copy(5, nothing)).value(), 0u);  // ended: stays ended
  });
}

// A reader that gives its buffer back while waiting keeps what it held and
// reads on into a new one.
TEST(ChannelStream, GivingTheBufferBackLosesNoByte) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = async::unbounded_channel<Bytes>();
    tx.try_send(chunk("GET / HTTP/1.1\r\nHost: a\r\n"));
    ChannelSource source(rx);
    BufferedReader reader(source, 64);
    co_await expect_lines(reader, "GET / HTTP/1.1\r\n");
    reader.release();  // holds the next line: kept
    EXPECT_EQ(reader.buffered(), 9u);
    co_await expect_lines(reader, "Host: a\r\n");
    reader.release();
    EXPECT_EQ(reader.room(), 64u);
    tx.try_send(chunk("\r\nrest"));
    tx = {};
    co_await expect_lines(reader, "\r\n");
    EXPECT_EQ(reader.take_buffered(), chunk("rest"));
    reader.release();
    EXPECT_FALSE((co_await reader.read_ahead()).value());  // the end, as before
  });
}

// A reader that starts small grows to its capacity as reads ahead and lines
// need, keeping every byte across each move.
TEST(ChannelStream, ASmallFirstBufferGrowsWithoutLosingBytes) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = async::unbounded_channel<Bytes>();
    for (const char* c : {"GET ", "/a H", "TTP/", "1.1\r\nHost: example.com\r\n", "\r\nnext"}) tx.try_send(chunk(c));
    tx = {};
    ChannelSource source(rx);
    BufferedReader reader(source, 32, 4);
    for (size_t want : {4u, 8u, 12u, 16u, 32u}) {  // the last read stops at the capacity
      EXPECT_TRUE((co_await reader.read_ahead()).value());
      EXPECT_EQ(reader.buffered(), want);
    }
    EXPECT_EQ(reader.room(), 0u);
    EXPECT_TRUE((co_await reader.read_ahead()).value());  // full: nothing read, not the end
    co_await expect_lines(reader, "GET /a HTTP/1.1\r\n", "Host: example.com\r\n", "\r\n");
    EXPECT_EQ(reader.take_buffered(), chunk("next"));
    EXPECT_FALSE((co_await reader.read_ahead()).value());
  });
}

// A chunk dropped between the reader's wake and its read (a lagging flow's
// queue is discarded before it fails) is not the flow's end: the read waits
// on, and the failure that follows is an error.
TEST(ChannelStream, AChunkDiscardedAfterTheWakeIsNotTheEnd) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = async::unbounded_channel<Bytes>();
    bool failed = false;
    ChannelSource source(rx, [&] { return failed; });
    asio::post(ex, [&tx = tx] {
      tx.try_send(chunk("lost"));
      tx.discard_queued();
    });
    asio::steady_timer later(ex, std::chrono::milliseconds(20));
    later.async_wait([&tx = tx](boost::system::error_code) { tx.try_send(chunk("kept")); });
    std::array<uint8_t, 16> buf{};
    auto n = co_await source.read_some(buf);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n.value())), "kept");
    asio::post(ex, [&] {
      failed = true;
      tx = {};
    });
    auto end = co_await source.read_some(buf);
    EXPECT_EQ(end ? std::string("a read") : end.error().message(), "Multiplexed flow failed");
  });
}

// Chunks already queued go out together; a copy that ends inside one leaves
// the rest of it for the next read.
TEST(ChannelStream, QueuedChunksGoOutInOneWriteUpToTheLimit) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = async::unbounded_channel<Bytes>();
    for (const char* c : {"a", "bb", "ccc"}) tx.try_send(chunk(c));
    ChannelSource source(rx);
    BufferedReader reader(source, 16);
    GatherSink first;
    EXPECT_EQ((co_await reader.copy(5, first)).value(), 5u);
    EXPECT_EQ(first.writes, (std::vector<std::string>{"abbcc"}));
    tx.try_send(chunk("dd"));
    tx.try_send(chunk("e"));
    tx = {};
    GatherSink rest;
    EXPECT_TRUE(co_await reader.copy_to_end(rest));
    EXPECT_EQ(rest.writes, (std::vector<std::string>{"cdde"}));
  });
}

TEST(ChannelStream, ABrokenFlowIsAnErrorNotAnEnd) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = async::unbounded_channel<Bytes>();
    tx.try_send(chunk("partial"));
    tx = {};
    ChannelSource source(rx, [] { return true; });
    BufferedReader reader(source, 16);
    StringSink sink;
    auto r = co_await reader.copy_to_end(sink);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().message(), "Multiplexed flow failed");
    }
    EXPECT_EQ(sink.text, "partial");
  });
}

// A body written to a flow goes without a turn of the loop per chunk while
// the flow has room; a long one still lets the others on its thread run.
TEST(ChannelStream, ALongWriteToAFlowLetsTheOthersOnItsThreadRun) {
  asio::io_context ioc(1);
  auto [tx, rx] = async::unbounded_channel<Bytes>();
  tunnel::MuxFlowSender flow(tx);
  const std::string body(128 * ChannelSink::kChunk, 'b');
  bool written = false;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    ChannelSink sink(flow);
    EXPECT_TRUE(co_await sink.write_all(ByteView(reinterpret_cast<const uint8_t*>(body.data()), body.size())));
    written = true;
  }, asio::detached);
  std::optional<size_t> queued_when_probed;
  asio::post(ioc, [&] { queued_when_probed = rx.size(); });
  ioc.run();
  ASSERT_TRUE(written);
  ASSERT_TRUE(queued_when_probed);
  EXPECT_GT(*queued_when_probed, 1u);    // no turn per chunk
  EXPECT_LT(*queued_when_probed, 128u);  // but a turn before the end
  EXPECT_EQ(rx.size(), 128u);
}

}  // namespace
}  // namespace kavlo::proxy
