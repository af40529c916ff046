#include "tun_forward.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <fmt/format.h>

#include "core/log.hpp"

namespace kavlo::test_server {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "kavlo::test_server";
// Packets queued past these are dropped, as a network card's queue would:
// TCP slows down instead of the server holding without bound.
constexpr size_t kQueuePackets = 4096;
constexpr size_t kQueueBatches = 1024;
constexpr size_t kQueueBytes = 4u << 20;
// Packets taken from or given to the device in one turn at the most (a
// session's batch goes whole).
constexpr size_t kDeviceBurst = 64;

}  // namespace

Result<std::unique_ptr<TunForwarder>> TunForwarder::open(const std::string& name, platform::TunFactory open_device) {
  if (!open_device) open_device = platform::open_tun;
  std::unique_ptr<TunForwarder> f(new TunForwarder());
  platform::TunSettings settings;
  settings.name = name;
  settings.address = {198, 18, 0, 1};
  settings.prefix_len = 24;
  settings.mtu = kTunMtu;
  auto dev = open_device(f->ioc_.get_executor(), settings);
  if (!dev) return std::move(dev).error().error.context(fmt::format("Failed to open TUN device {}", name));
  f->device_ = std::move(*dev);
  auto [tx, rx] = async::unbounded_channel<PacketBatch>();
  f->to_device_ = std::move(tx);
  asio::co_spawn(f->ioc_, f->read_device(), asio::detached);
  asio::co_spawn(f->ioc_, f->write_device(std::move(rx)), asio::detached);
  TunForwarder* raw = f.get();
  f->thread_ = std::thread([raw] {
    auto work = asio::make_work_guard(raw->ioc_);
    raw->ioc_.run();
  });
  return f;
}

TunForwarder::~TunForwarder() {
  stop();
  drop_pending();
}

void TunForwarder::stop() {
  if (stopped_) return;
  stopped_ = true;
  ioc_.stop();
  if (thread_.joinable()) thread_.join();
}

void TunForwarder::drop_pending() {
  ioc_.drop_pending();
  std::map<uint8_t, Route> gone;
  std::lock_guard g(mu_);
  gone.swap(routes_);
}

async::Receiver<Bytes> TunForwarder::attach(uint8_t host, uint64_t session) {
  auto [tx, rx] = async::unbounded_channel<Bytes>();
  Route old;
  {
    std::lock_guard g(mu_);
    old = std::exchange(routes_[host], Route{session, std::move(tx)});
  }
  return std::move(rx);  // `old` goes outside the lock, ending that session's queue
}

void TunForwarder::detach(uint8_t host, uint64_t session) {
  Route old;
  {
    std::lock_guard g(mu_);
    auto it = routes_.find(host);
    if (it == routes_.end() || it->second.session != session) return;
    old = std::move(it->second);
    routes_.erase(it);
  }
}

bool TunForwarder::send(std::vector<Bytes> packets) {
  if (packets.empty()) return true;
  PacketBatch batch{std::move(packets), 0};
  for (const Bytes& p : batch.packets) batch.bytes += p.size();
  return to_device_.push_within(std::move(batch), kQueueBatches, kQueueBytes) != async::PushStatus::Closed;
}

asio::awaitable<void> TunForwarder::write_device(async::Receiver<PacketBatch> batches) {
  std::vector<PacketBatch> taken;
  std::vector<ByteView> views;
  bool gone = false;
  auto failed = [&gone](const Error& e) {
    LOG_DEBUG(kTarget, "test server: TUN write failed: {}", e.report());
    if (platform::is_device_gone(e)) gone = true;
  };
  while (auto b = co_await batches.recv()) {
    // Whatever is queued goes in one turn: the device may merge a flow's segments.
    taken.push_back(std::move(*b));
    size_t packets = taken.back().packets.size();
    while (packets < kDeviceBurst) {
      auto more = batches.try_recv();
      if (!more) break;
      packets += more->packets.size();
      taken.push_back(std::move(*more));
    }
    views.clear();
    for (const PacketBatch& t : taken) views.insert(views.end(), t.packets.begin(), t.packets.end());
    co_await device_->write_all(views, failed);
    taken.clear();
    if (gone) co_return;
  }
}

asio::awaitable<void> TunForwarder::read_device() {
  Bytes buf(65536);
  for (;;) {
    auto n = co_await device_->read(buf);
    if (!n) {
      LOG_DEBUG(kTarget, "test server: TUN read failed: {}", n.error().report());
      if (platform::is_device_gone(n.error())) co_return;
      continue;
    }
    route(ByteView(buf.data(), *n));
    // Packets already queued are taken in the same turn, without waiting.
    for (size_t burst = 1; burst < kDeviceBurst; ++burst) {
      auto more = device_->try_read(buf);
      if (!more || !*more) break;
      route(ByteView(buf.data(), **more));
    }
  }
}

void TunForwarder::route(ByteView p) {
  // IPv4 for 198.18.0.0/24 only: the sessions hold addresses from there and nothing else.
  if (p.size() < 20 || p[0] >> 4 != 4 || p[16] != 198 || p[17] != 18 || p[18] != 0) return;
  async::Sender<Bytes> to;
  {
    std::lock_guard g(mu_);
    auto it = routes_.find(p[19]);
    if (it == routes_.end()) return;
    to = it->second.packets;
  }
  // Outside the lock: waking the session may run its end, which detaches.
  to.push_within(Bytes(p.begin(), p.end()), kQueuePackets, kQueueBytes);
}

}  // namespace kavlo::test_server
