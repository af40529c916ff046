#include "tun_session.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async/oneshot.hpp"
#include "core/log.hpp"
#include "core/protocol/control_message.hpp"
#include "core/protocol/mux_frame.hpp"
#include "core/protocol/padding.hpp"
#include "core/protocol/ratchet_message.hpp"
#include "platform/tun_offload.hpp"
#include "tun_forward.hpp"

namespace kavlo::test_server {

namespace asio = boost::asio;
using transport::WsMessage;

namespace {

constexpr const char* kTarget = "kavlo::test_server";
constexpr uint8_t kGateway[4] = {198, 18, 0, 1};
// What the writer gathers into one write: packets waiting together share TLS records and system calls.
constexpr size_t kWriteBatch = 256u << 10;
// Packets from the client handed to the device at once at the most.
constexpr size_t kDeviceBatch = 64;
std::atomic<uint64_t> next_session{1};

asio::awaitable<bool> send_plain(transport::WsStream& ws, crypto::RatchetResponder& session, ByteView plain,
                                 uint8_t msg_type) {
  auto sealed = session.encrypt(plain, msg_type);
  if (!sealed) co_return false;
  auto bytes = sealed->serialize();
  if (!bytes) co_return false;
  // Named, not a temporary inside the co_await: g++ 12 mishandles those.
  const WsMessage msg = WsMessage::binary(std::move(*bytes));
  co_return bool(co_await ws.write(msg));
}

asio::awaitable<bool> send_padded(transport::WsStream& ws, crypto::RatchetResponder& session, ByteView data,
                                  uint8_t msg_type) {
  auto padded = protocol::pad_frame(data);
  if (!padded) co_return false;
  co_return co_await send_plain(ws, session, *padded, msg_type);
}

asio::awaitable<bool> send_frame(transport::WsStream& ws, crypto::RatchetResponder& session, uint32_t flow,
                                 ByteView payload) {
  auto frame = protocol::encode_mux_frame(flow, payload);
  if (!frame) co_return false;
  co_return co_await send_padded(ws, session, *frame, 0x01);
}

// sealed_packet is `packet` as the data message carrying it on flow 1,
// sealed from its parts without copying them together first.
std::optional<WsMessage> sealed_packet(crypto::RatchetResponder& session, ByteView packet) {
  auto head = protocol::mux_frame_header(1, packet.size());
  if (!head) return std::nullopt;
  auto pad = protocol::frame_padding(head->size() + packet.size());
  if (!pad) return std::nullopt;
  const ByteView parts[] = {pad->prefix_bytes(), *head, packet, pad->padding_bytes()};
  auto bytes = session.encrypt_wire(parts, 0x01);
  if (!bytes) return std::nullopt;
  return WsMessage::binary(std::move(*bytes));
}

// forward_to_client sends the packets the device routed to this session,
// every packet already waiting in one write, until the queue ends.
asio::awaitable<void> forward_to_client(transport::WsStream& ws, crypto::RatchetResponder& session,
                                        async::Receiver<Bytes> packets) {
  std::vector<WsMessage> batch;
  while (auto first = co_await packets.recv()) {
    size_t bytes = 0;
    for (std::optional<Bytes> p = std::move(first); p; p = packets.try_recv()) {
      if (auto m = sealed_packet(session, *p)) {
        bytes += m->data.size();
        batch.push_back(std::move(*m));
      }
      if (bytes >= kWriteBatch) break;
    }
    auto w = co_await ws.write_all(batch);
    batch.clear();
    if (!w) {
      ws.close_transport();
      co_return;
    }
  }
}

}  // namespace

std::vector<uint64_t> TunRecord::keepalives() const {
  std::vector<uint64_t> out;
  for (const auto& f : frames()) {
    if (f.flow_id != 0) continue;
    auto m = protocol::ControlMessage::deserialize(f.payload);
    if (!m) continue;
    if (auto* k = m->get<protocol::ControlMessage::Keepalive>()) out.push_back(k->timestamp_ms);
  }
  return out;
}

std::optional<Bytes> echo_reply(ByteView p) {
  if (p.size() < 20 || p[0] >> 4 != 4) return std::nullopt;
  size_t ihl = (p[0] & 0x0F) * 4u;
  size_t total = static_cast<size_t>(p[2] << 8 | p[3]);
  if (ihl < 20 || total < ihl + 8 || total > p.size() || p[9] != 1) return std::nullopt;
  if (!std::equal(kGateway, kGateway + 4, p.begin() + 16)) return std::nullopt;
  if (p[ihl] != 8 || p[ihl + 1] != 0) return std::nullopt;  // echo request
  Bytes r(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(total));
  std::swap_ranges(r.begin() + 12, r.begin() + 16, r.begin() + 16);  // the IP checksum stays valid
  r[ihl] = 0;  // echo reply
  r[ihl + 2] = r[ihl + 3] = 0;
  uint16_t sum = platform::checksum(ByteView(r).subspan(ihl));
  r[ihl + 2] = static_cast<uint8_t>(sum >> 8);
  r[ihl + 3] = static_cast<uint8_t>(sum);
  return r;
}

namespace {

// run_actions sends the assignment and the scripted actions; false when the session is over.
// `host` is the pool's address for the session, 0 when it gets none from the pool.
asio::awaitable<bool> run_actions(transport::WsStream& ws, crypto::RatchetResponder& session, const TunOptions& options,
                                  uint8_t host) {
  if (options.send_assignment) {
    std::string json = options.assignment;
    if (json.empty()) {
      json = fmt::format(R"({{"ipv4":"198.18.0.{}","ipv6":null,"dns_servers":["198.18.0.1"],"mtu":{},)"
                         R"("gateway_ip":"198.18.0.1"}})",
                         host, kTunMtu);
    }
    const Bytes text = to_bytes(json);
    if (!co_await send_padded(ws, session, text, 0x0D)) co_return false;
  }
  for (const auto& a : options.after_assignment) {
    bool ok = true;
    if (a.kind == TunAction::Kind::Frame) {
      ok = co_await send_frame(ws, session, a.flow_id, a.payload);
    } else if (a.kind == TunAction::Kind::Plaintext) {
      ok = co_await send_plain(ws, session, a.payload, a.msg_type);
    } else if (a.kind == TunAction::Kind::Assignment) {
      ok = co_await send_padded(ws, session, a.payload, 0x0D);
    } else if (a.kind == TunAction::Kind::Raw) {
      ok = bool(co_await ws.write(a.raw));
    } else if (a.kind == TunAction::Kind::Close) {
      const WsMessage close = WsMessage::close_frame(transport::CloseFrame{1000, ""});
      (void)co_await ws.write(close);
      // Wait for the client's answer (or its going) before ending the connection.
      for (;;) {
        auto m = co_await ws.read();
        if (!m || !*m) break;
      }
      co_return false;
    } else if (a.kind == TunAction::Kind::Drop) {
      ws.close_transport();
      co_return false;
    } else if (a.kind == TunAction::Kind::Pause) {
      asio::steady_timer t(co_await asio::this_coro::executor, a.delay);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!ok) co_return false;
  }
  co_return true;
}

// open_frame is the frame a client message carries, opened in place in
// `wire`, which the frame's payload points into; nullopt for anything else.
std::optional<protocol::MuxFrameView> open_frame(crypto::RatchetResponder& session, Bytes& wire) {
  auto env = protocol::RatchetEnvelope::read(wire);
  if (!env) return std::nullopt;
  auto plain = session.decrypt_in_place(*env, wire);
  if (!plain) {
    LOG_DEBUG(kTarget, "test server: decrypt failed: {}", plain.error().display());
    return std::nullopt;
  }
  auto data = protocol::padded_frame_data(*plain);
  if (!data) return std::nullopt;
  auto frame = protocol::read_mux_frame(*data);
  if (!frame) return std::nullopt;
  return *frame;
}

// forward_session carries a session's packets to and from the server's TUN
// device, from before the assignment goes out until the client goes.
asio::awaitable<void> forward_session(transport::WsStream& ws, crypto::RatchetResponder& session,
                                      const TunOptions& options, uint8_t host, TunForwarder& forwarder) {
  const uint64_t id = next_session++;
  auto packets = forwarder.attach(host, id);
  struct Detach {
    TunForwarder& f;
    uint8_t host;
    uint64_t id;
    ~Detach() { f.detach(host, id); }
  } detach{forwarder, host, id};
  if (!co_await run_actions(ws, session, options, host)) co_return;

  auto [done_tx, done] = async::oneshot<bool>();
  auto ex = co_await asio::this_coro::executor;  // the connection's strand: the ratchet is never shared across threads
  asio::co_spawn(ex, forward_to_client(ws, session, std::move(packets)),
                 [d = std::move(done_tx)](std::exception_ptr) mutable { d.send(true); });
  std::vector<Bytes> batch;
  auto take = [&](WsMessage& m) {
    if (m.kind != WsMessage::Kind::Binary) return;
    // Opened where it lies: the packet is copied once, for the device.
    auto frame = open_frame(session, m.data);
    if (!frame) return;
    if (options.record) options.record->add({frame->flow_id, Bytes(frame->payload.begin(), frame->payload.end())});
    if (frame->flow_id == 1) batch.emplace_back(frame->payload.begin(), frame->payload.end());
  };
  for (;;) {
    auto m = co_await ws.read();
    if (!m || !*m || (*m)->kind == WsMessage::Kind::Close) break;
    take(**m);
    // The messages that arrived with it go to the device in the same turn.
    while (batch.size() < kDeviceBatch) {
      auto more = ws.try_read();
      if (!more) break;
      take(*more);
    }
    forwarder.send(std::exchange(batch, {}));
  }
  // The writer ends with its queue; nothing it still holds can reach the client now.
  forwarder.detach(host, id);
  ws.close_transport();
  co_await done.wait();
}

}  // namespace

asio::awaitable<void> serve_tun_session(transport::WsStream& ws, crypto::RatchetResponder& session,
                                        const TunOptions& options, TunPool& pool, TunForwarder* forwarder) {
  if (options.record) options.record->add_session();
  struct Ended {
    TunRecord* record;
    ~Ended() {
      if (record) record->end_session();
    }
  } ended{options.record.get()};
  const uint8_t host = options.send_assignment && options.assignment.empty() ? pool.next() : 0;
  if (forwarder && host != 0) {
    co_await forward_session(ws, session, options, host, *forwarder);
    co_return;
  }
  if (!co_await run_actions(ws, session, options, host)) co_return;
  for (;;) {
    auto m = co_await ws.read();
    if (!m || !*m) co_return;
    if ((*m)->kind == WsMessage::Kind::Close) co_return;
    if ((*m)->kind != WsMessage::Kind::Binary) continue;
    auto frame = open_frame(session, (*m)->data);
    if (!frame) continue;
    if (options.record) options.record->add({frame->flow_id, Bytes(frame->payload.begin(), frame->payload.end())});
    if (frame->flow_id != 1) continue;
    if (auto reply = echo_reply(frame->payload)) {
      if (!co_await send_frame(ws, session, 1, *reply)) co_return;
    }
  }
}

}  // namespace kavlo::test_server
