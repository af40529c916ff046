// Multiplexed flows through the test server on loopback: one 512 MiB upload
// through a MuxFlow to a sink, 2,000 short flows (open, 2 KiB each way,
// close), and one plain TLS 1.3 connection over loopback with the same
// library as the yardstick. Prints MB/s, flows/s and the flow's share of the
// plain TLS throughput (target: at least 50%).
//
//   kavlo_bench_sessions [--benchmark_filter=...]
//   KAVLO_BENCH_MIB=N              bulk size in MiB (default 512)
//   KAVLO_BENCH_CLIENT_THREADS=N   client runtime threads (default 4)
//   KAVLO_BENCH_SERVER_THREADS=N   test server threads (default: one per processor)

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "client/tunnel/mux_tunnel.hpp"
#include "core/async/channel.hpp"
#include "client/transport/tls_boring.hpp"
#include "core/log.hpp"
#include "core/text_file.hpp"
#include "test_server.hpp"
#include "tls_identity.hpp"

namespace {

using namespace kavlo;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Both bulk benchmarks write in pieces of this size, so the tunnelled flow and the plain TLS
// yardstick hand the same block sizes to their writers.
constexpr size_t kChunk = tunnel::kMaxMuxChunk;
// 2,000 short flows are shared among 32 concurrent workers. Each flow sends 2,048 bytes and must
// get all 2,048 back from the echo target.
constexpr int kShortFlows = 2000;
constexpr int kShortParallel = 32;
constexpr size_t kShortSize = 2048;

// A missing, non-numeric, zero or negative value falls back to 4 threads, since atoi gives 0 for
// text it cannot read.
int client_threads() {
  const char* n = std::getenv("KAVLO_BENCH_CLIENT_THREADS");
  return n && std::atoi(n) > 0 ? std::atoi(n) : 4;
}

// The MiB count is shifted left by 20 to get bytes. For example, "8" gives 8 << 20 = 8,388,608
// bytes, and an unset variable gives 512 MiB.
size_t bulk_bytes() {
  const char* mib = std::getenv("KAVLO_BENCH_MIB");
  return (mib ? std::strtoull(mib, nullptr, 10) : 512) << 20;
}

// Loopback targets behind the test server, on threads of their own.
class Targets {
 public:
  Targets() {
    for (auto* a : {&sink_, &echo_}) {
      a->open(tcp::v4());
      a->bind({asio::ip::make_address("127.0.0.1"), 0});
      a->listen();
    }
    asio::co_spawn(ioc_, accept(sink_, true), asio::detached);
    asio::co_spawn(ioc_, accept(echo_, false), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  // stop() comes before the joins because the accept loops never end on their own, so ioc_.run()
  // would not return.
  ~Targets() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t sink_port() const { return sink_.local_endpoint().port(); }
  uint16_t echo_port() const { return echo_.local_endpoint().port(); }

  // wait_sunk waits until the sink has taken `n` bytes in all.
  void wait_sunk(size_t n) {
    // sunk_ adds up bytes from every sink connection since the last reset(), so callers reset
    // before each measured transfer.
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return sunk_ >= n; });
  }
  void reset() {
    std::lock_guard g(mu_);
    sunk_ = 0;
  }

 private:
  // The loop ends at the first accept error. Each accepted socket gets its own strand and is
  // handed to drain (sink) or echo, so the connections run side by side.
  asio::awaitable<void> accept(tcp::acceptor& a, bool sink) {
    for (;;) {
      auto [ec, s] = co_await a.async_accept(asio::make_strand(ioc_), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto ex = s.get_executor();
      asio::co_spawn(ex, sink ? drain(std::move(s)) : echo(std::move(s)), asio::detached);
    }
  }
  // Each read of up to 256 KiB adds its count under mu_ and wakes waiters. Any read error, end of
  // stream included, ends the connection.
  asio::awaitable<void> drain(tcp::socket s) {
    std::vector<uint8_t> buf(256 * 1024);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::lock_guard g(mu_);
      sunk_ += n;
      cv_.notify_all();
    }
  }
  // Each read's bytes are fully written back before the next read, so the peer gets its data back
  // in order. A write error ends the connection.
  static asio::awaitable<void> echo(tcp::socket s) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[16 * 1024]);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.get(), 16 * 1024), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto [wec, m] = co_await asio::async_write(s, asio::buffer(buf.get(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  // ioc_ is declared before the acceptors built on it, so they are destroyed before the context.
  asio::io_context ioc_;
  tcp::acceptor sink_{ioc_}, echo_{ioc_};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t sunk_ = 0;
};

// World: the test server, the targets and a client runtime, set up once.
struct World {
  // mkdtemp fills in the XXXXXX part of tmpl in place to make a fresh state directory. The two
  // setenv calls point the TLS library's default certificate lookup at the test server's
  // certificate, so client connections accept it.
  World() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavlo-bench-XXXXXX").string();
    state = ::mkdtemp(tmpl.data());
    test_server::Options o;
    o.state_dir = state;
    o.sessions.enabled = true;
    if (const char* t = std::getenv("KAVLO_BENCH_SERVER_THREADS")) o.threads = static_cast<unsigned>(std::atoi(t));
    // value() throws if the server fails to start, so the benchmark aborts rather than running
    // without a server.
    server = std::move(test_server::TestServer::start(o).value());
    ::setenv("SSL_CERT_FILE", server->cert_file().c_str(), 1);
    ::setenv("SSL_CERT_DIR", state.c_str(), 1);
    bundle = crypto::X3DHPublicBundle::from_json(read_text_file(server->bundle_file()).value()).value();
    identity_cfg.known_hosts_file = (state / "known_hosts.json").string();
    // The work guard member keeps these threads inside ioc.run() while no coroutine is queued.
    for (int i = 0; i < client_threads(); ++i) threads.emplace_back([this] { ioc.run(); });
  }
  // The guard is dropped and the context stopped so the client threads can be joined. The server
  // is stopped before its state directory is removed.
  ~World() {
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
    server->stop();
    std::filesystem::remove_all(state);
  }

  template <class F>
  auto run(F fn) {
    // Blocks the benchmark thread until the coroutine finishes; an exception thrown inside it is
    // rethrown by get().
    return asio::co_spawn(ioc, fn(), asio::use_future).get();
  }

  // Each call opens a new multiplexed tunnel to the test server. Connection errors are thrown with
  // their report, so run() passes them to the benchmark.
  asio::awaitable<std::shared_ptr<tunnel::MuxTunnel>> tunnel() {
    session::ServerEndpoint endpoint{"127.0.0.1", server->port(), "/api/v1/ws", std::nullopt, transport::TlsFingerprint::Chrome,
                                     identity_cfg};
    const session::Credentials credentials{identity, std::make_shared<const crypto::X3DHPublicBundle>(bundle)};
    auto t = co_await tunnel::MuxTunnel::connect(endpoint, credentials, "/api/v1/ws/mux");
    if (!t) throw std::runtime_error(t.error().report());
    co_return *t;
  }

  std::filesystem::path state;
  std::unique_ptr<test_server::TestServer> server;
  crypto::X3DHPublicBundle bundle;
  config::ServerIdentityConfig identity_cfg;
  // The identity is generated once per World, so every tunnel in every benchmark connects as the
  // same client.
  std::shared_ptr<const crypto::IdentityKeyPair> identity =
      std::make_shared<crypto::IdentityKeyPair>(crypto::generate_identity());
  Targets targets;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(ioc)};
  std::vector<std::thread> threads;
};

World& world() {
  // A function-local static starts the server, targets and runtime on first use and shares them
  // among all three benchmarks.
  static World w;
  return w;
}

// Written by the bulk and plain TLS benchmarks and read by main. A value stays 0 when its
// benchmark was filtered out, which suppresses the ratio line.
double g_flow_mbps = 0, g_tls_mbps = 0;

// Decimal megabytes: 536,870,912 bytes in 2 s gives about 268.4 MB/s.
double mbps(size_t bytes, std::chrono::steady_clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

void BM_MuxFlowBulk(benchmark::State& state) {
  World& w = world();
  const size_t total = bulk_bytes();
  const Bytes block(kChunk, 0x5A);
  for (auto _ : state) {
    // The sink counter is cumulative, so it must be zeroed before this iteration's total is
    // awaited.
    w.targets.reset();
    auto start = w.run([&]() -> asio::awaitable<std::chrono::steady_clock::time_point> {
      auto tunnel = co_await w.tunnel();
      auto flow = co_await tunnel->open_flow("127.0.0.1", w.targets.sink_port());
      if (!flow) throw std::runtime_error(flow.error().report());
      // The clock starts after the tunnel and flow are open, so connection setup is not counted.
      auto start = std::chrono::steady_clock::now();
      for (size_t sent = 0; sent < total; sent += kChunk) {
        // Only the final piece is shorter, cut to total - sent when fewer than kChunk bytes
        // remain.
        Bytes chunk(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(std::min(kChunk, total - sent)));
        co_await flow->tx->send(std::move(chunk));
      }
      co_return start;  // the flow closes once its queued chunks are out
    });
    // run() returns once the chunks are queued, not delivered, so the time ends when the sink has
    // counted every byte.
    w.targets.wait_sunk(total);
    auto took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    g_flow_mbps = mbps(total, took);
  }
  state.counters["MB/s"] = g_flow_mbps;
  state.SetBytesProcessed(static_cast<int64_t>(total) * state.iterations());
}

void BM_MuxShortFlows(benchmark::State& state) {
  World& w = world();
  double rate = 0;
  for (auto _ : state) {
    // Each iteration opens a fresh tunnel before its clock starts; only the 2,000 flows are timed.
    auto took = w.run([&]() -> asio::awaitable<std::chrono::steady_clock::duration> {
      auto tunnel = co_await w.tunnel();
      const Bytes request(kShortSize, 0x33);
      std::atomic<int> next{0}, failed{0};
      auto worker = [&]() -> asio::awaitable<void> {
        // fetch_add gives each flow number to one worker only. Workers stop once the counter
        // reaches 2,000.
        while (next.fetch_add(1) < kShortFlows) {
          auto flow = co_await tunnel->open_flow("127.0.0.1", w.targets.echo_port());
          if (!flow) {
            ++failed;
            continue;
          }
          Bytes copy = request;
          co_await flow->tx->send(std::move(copy));
          size_t got = 0;
          // The echo may return the data in several chunks, so reads continue until 2,048 bytes
          // arrive. A closed receiver stops early, and the short count is recorded as a failure.
          while (got < kShortSize) {
            auto chunk = co_await flow->rx->recv();
            if (!chunk) break;
            got += chunk->size();
          }
          if (got != kShortSize) ++failed;
        }
      };
      auto ex = co_await asio::this_coro::executor;
      auto start = std::chrono::steady_clock::now();
      auto [done_tx, done_rx] = async::unbounded_channel<bool>();
      for (int i = 0; i < kShortParallel; ++i)
        asio::co_spawn(ex, worker(), [d = done_tx](std::exception_ptr) { d.try_send(true); });
      for (int i = 0; i < kShortParallel; ++i) co_await done_rx.recv();
      // Any failed flow makes the iteration throw instead of reporting a rate.
      if (failed) throw std::runtime_error(fmt::format("{} short flows failed", failed.load()));
      co_return std::chrono::steady_clock::now() - start;
    });
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    // For example, 2,000 flows in 0.5 s gives 4,000 flows/s.
    rate = kShortFlows / std::chrono::duration<double>(took).count();
  }
  state.counters["flows/s"] = rate;
}

// The yardstick: the same TLS stream code, client to server, no tunnel.
void BM_PlainTls(benchmark::State& state) {
  World& w = world();
  const size_t total = bulk_bytes();
  // One server context serves every iteration; it is freed after the loop.
  SSL_CTX* ctx = test_server::make_server_ctx(w.state, false).value();
  for (auto _ : state) {
    auto took = w.run([&]() -> asio::awaitable<std::chrono::steady_clock::duration> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
      uint16_t port = acc.local_endpoint().port();
      // The server accepts one connection, completes the TLS handshake and reads until total bytes
      // arrive. A failed read or a zero-byte read ends it early, and a failed handshake returns 0.
      auto server = [&]() -> asio::awaitable<size_t> {
        tcp::socket s = co_await acc.async_accept(asio::make_strand(ex), asio::use_awaitable);
        SSL* ssl = SSL_new(ctx);
        SSL_set_accept_state(ssl);
        transport::TlsStream tls(std::move(s), ssl);
        if (!co_await tls.handshake()) co_return 0;
        std::vector<uint8_t> buf(256 * 1024);
        size_t got = 0;
        while (got < total) {
          auto n = co_await tls.read_some(buf);
          if (!n || *n == 0) break;
          got += *n;
        }
        co_return got;
      };
      std::promise<size_t> received;
      // The completion handler fulfils the promise with the server's byte count, which is checked
      // against total below.
      asio::co_spawn(asio::make_strand(ex), server(), [&](std::exception_ptr, size_t n) { received.set_value(n); });
      auto tls = co_await transport::connect_tls("127.0.0.1", port, std::nullopt, transport::TlsFingerprint::Chrome);
      if (!tls) throw std::runtime_error(tls.error().report());
      const Bytes block(kChunk, 0x5A);
      auto start = std::chrono::steady_clock::now();
      for (size_t sent = 0; sent < total; sent += kChunk) {
        auto r = co_await tls->write_all(ByteView(block).first(std::min(kChunk, total - sent)));
        if (!r) throw std::runtime_error(r.error().report());
      }
      auto got = received.get_future();
      // The future is polled with 200 µs timers rather than a blocking get(), so this runtime
      // thread stays free for other work. The timing ends when the server has read everything,
      // like the bulk test waiting on the sink.
      while (got.wait_for(0s) != std::future_status::ready) {
        asio::steady_timer t(ex, 200us);
        co_await t.async_wait(asio::use_awaitable);
      }
      auto took = std::chrono::steady_clock::now() - start;
      if (got.get() != total) throw std::runtime_error("plain TLS transfer incomplete");
      co_return took;
    });
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    g_tls_mbps = mbps(total, took);
  }
  SSL_CTX_free(ctx);
  state.counters["MB/s"] = g_tls_mbps;
  state.SetBytesProcessed(static_cast<int64_t>(total) * state.iterations());
}

// Each benchmark runs once, on the time it reports itself. The plain TLS yardstick is registered
// first.
BENCHMARK(BM_PlainTls)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MuxFlowBulk)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MuxShortFlows)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Only errors are logged, so log lines do not mix with the benchmark table.
  kavlo::log::configure(kavlo::log::Level::Error, false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // For example, 600 MB/s through the flow against 1,000 MB/s of plain TLS prints 60%.
  if (g_flow_mbps > 0 && g_tls_mbps > 0)
    std::printf("MuxFlow bulk %.0f MB/s = %.0f%% of plain TLS %.0f MB/s (target: at least 50%%; client runtime %d threads)\n",
                g_flow_mbps, 100.0 * g_flow_mbps / g_tls_mbps, g_tls_mbps, client_threads());
  benchmark::Shutdown();
  return 0;
}
