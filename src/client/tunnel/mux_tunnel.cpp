#include "client/tunnel/mux_tunnel.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/session/guarded_ratchet.hpp"
#include "client/session/handshake.hpp"
#include "client/session/receive_frames.hpp"
#include "client/session/server_session.hpp"
#include "client/stats/metrics_source.hpp"
#include "core/async/run_until.hpp"
#include "core/async/strand.hpp"
#include "core/crypto/ratchet.hpp"
#include "core/log.hpp"
#include "core/log_error.hpp"
#include "core/protocol/control_message.hpp"
#include "core/protocol/mux_frame.hpp"
#include "core/protocol/padding.hpp"
#include "core/protocol/wire.hpp"

namespace kavlo::tunnel {

using protocol::ControlMessage;

namespace {
constexpr const char* kTarget = "kavlo::socks5_tunnel";
// Frames a flow's sender lets wait for the WebSocket writer before it pauses
// (the queue is unbounded: bulk uploads would otherwise fill memory), and the
// level at which it goes on.
constexpr size_t kMuxSendQueueHigh = 64;
constexpr size_t kMuxSendQueueLow = 32;
}  // namespace

namespace detail {

// MuxFlowState is what the flow's handle, its table entry and its senders share.
struct MuxFlowState {
  explicit MuxFlowState(uint32_t id) : id(id) {}
  const uint32_t id;
  std::atomic<bool> ended{false};  // failed, or its tunnel died: its sends fail
  std::atomic<int64_t> last_sent{0};  // steady-clock ticks of its last data frame out
  bool close_sent = false;         // under the ratchet's guard: no data frame follows the CloseFlow
  mutable std::mutex mu;
  std::optional<Error> failure;

  // fail records the first reason; call it before the downlink's sender goes,
  // so a reader that sees the end also sees why.
  void fail(Error e) {
    std::lock_guard g(mu);
    if (!failure) failure = std::move(e);
    ended = true;
  }
};

}  // namespace detail

namespace {

using detail::MuxFlowState;
using session::GuardedRatchet;

// MuxPadding is what a padded mux frame adds around its payload: the padding
// prefix, the frame header and the random padding.
struct MuxPadding {
  protocol::FramePadding pad;
  std::array<uint8_t, protocol::kMuxHeaderSize> header{};
};

// mux_padding prepares the padded mux frame {flow_id, payload}.
Result<MuxPadding> mux_padding(uint32_t flow_id, ByteView payload) {
  if (payload.size() > protocol::kMaxFramePayload)
    return Error(FrameError::frame_too_large(payload.size(), protocol::kMaxFramePayload).display());
  MuxPadding p;
  p.header = {static_cast<uint8_t>(flow_id >> 24), static_cast<uint8_t>(flow_id >> 16),
              static_cast<uint8_t>(flow_id >> 8),  static_cast<uint8_t>(flow_id),
              static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
  auto pad = protocol::frame_padding(protocol::kMuxHeaderSize + payload.size());
  if (!pad) return Error(pad.error().display());
  p.pad = *pad;
  return p;
}

// seal_and_queue encrypts the padded mux frame {flow_id, payload} and queues
// it under the ratchet's guard, so frames reach the wire in message-number
// order; the payload is copied once, into the message. `before` runs under
// the guard first; a result from it is returned instead of sending.
template <class Before>
Result<void> seal_and_queue(const transport::WsSender& ws, GuardedRatchet& ratchet, uint32_t flow_id, ByteView payload,
                            protocol::MessageType type, Before before) {
  auto padding = mux_padding(flow_id, payload);
  if (!padding) return std::move(padding).error();
  const ByteView plain[] = {padding->pad.prefix_bytes(), padding->header, payload, padding->pad.padding_bytes()};
  return ratchet.with([&](GuardedRatchet::Locked& locked) -> Result<void> {
    if (std::optional<Result<void>> instead = before()) return std::move(*instead);
    auto sealed = locked.seal(plain, type);
    if (!sealed) return Error(sealed.error().display());
    return ws.send(transport::WsMessage::binary(std::move(*sealed)));
  });
}

// control_send: the one way a control message leaves the client, on flow 0.
// With `closing`, a flow already closed is not closed again: `*skipped` tells.
Result<void> control_send(const transport::WsSender& ws, GuardedRatchet& ratchet, const ControlMessage& m, const char* name,
                          MuxFlowState* closing = nullptr, bool* skipped = nullptr) {
  auto payload = m.serialize();
  if (!payload)
    return Error(payload.error().display()).context(fmt::format("Failed to serialize {} control message", name));
  auto once = [&]() -> std::optional<Result<void>> {
    if (closing) {
      if (closing->close_sent) {
        if (skipped) *skipped = true;
        return Result<void>{};
      }
      closing->close_sent = true;
    }
    return std::nullopt;
  };
  return seal_and_queue(ws, ratchet, protocol::kControlFlow, *payload, protocol::MessageType::Control, once);
}

// close_flow sends one CloseFlow; `st` (when given) marks the flow closed in
// the same step, so none of its data can follow, and a flow already closed
// is not closed again (nothing is sent or logged then).
Result<void> close_flow(const transport::WsSender& ws, GuardedRatchet& ratchet, uint32_t flow_id, MuxFlowState* st = nullptr) {
  bool skipped = false;
  auto sent =
      control_send(ws, ratchet, ControlMessage(protocol::control::CloseFlow{flow_id}), "CloseFlow", st, &skipped);
  if (sent && !skipped) LOG_DEBUG(kTarget, "Sent CloseFlow for flow {}", flow_id);
  return sent;
}

// send_data_frame sends one chunk (at most kMaxMuxChunk bytes) of a flow.
Result<void> send_data_frame(const transport::WsSender& ws, GuardedRatchet& ratchet, MuxFlowState& st, ByteView chunk) {
  return seal_and_queue(ws, ratchet, st.id, chunk, protocol::MessageType::Data, [&]() -> std::optional<Result<void>> {
    if (st.close_sent || st.ended) return Result<void>(make_error("Flow {} is closed", st.id));
    return std::nullopt;
  });
}

// forget_closed_flow drops the table entry of a flow the client has closed.
void forget_closed_flow(MuxTunnel::Impl& impl, const MuxFlowState& st);

// wait_answer waits up to `limit` for the server's answer; nullopt when the
// time ran out or the answer channel closed. An answer that lands as the time
// runs out is kept for the caller to take, not lost. A timer that ends the
// wait costs less than racing two tasks for every flow.
asio::awaitable<std::optional<Result<void>>> wait_answer(async::OneShotReceiver<Result<void>>& answer,
                                                         std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  timer.async_wait([stop = answer.interrupter()](boost::system::error_code ec) {
    if (!ec) stop();
  });
  auto got = co_await answer.wait();
  timer.cancel();
  co_return got;
}

}  // namespace

namespace detail {

// FlowClose closes its flow at the server when it goes: the flow's handle and
// its senders hold it, so the CloseFlow follows the handle's release and the
// last data frame.
struct FlowClose {
  uint32_t id = 0;
  transport::WsSender ws;
  std::shared_ptr<GuardedRatchet> ratchet;
  std::shared_ptr<MuxFlowState> st;
  std::weak_ptr<MuxTunnel::Impl> tunnel;

  ~FlowClose() {
    auto impl = tunnel.lock();
    if (!impl) return;  // a destroyed tunnel is told nothing
    if (auto closed = close_flow(ws, *ratchet, id, st.get()); !closed)
      LOG_DEBUG(kTarget, "Failed to send CloseFlow for flow {}: {}", id, closed.error().message());
    // The flow is gone on both sides of the handle now: its entry would only
    // pile up on a long-lived tunnel whose server does not answer the close.
    forget_closed_flow(*impl, *st);
  }
};

}  // namespace detail

struct MuxTunnel::Impl {
  struct FlowEntry {
    async::Sender<Bytes> downlink;
    std::shared_ptr<MuxFlowState> state;
    // Since when the flow has been at its bound, holding the tunnel back,
    // and what went to it since; cleared once its reader has taken half its
    // bound, or the flow holds less than that.
    std::optional<std::chrono::steady_clock::time_point> full_since = std::nullopt;
    size_t taken_since_full = 0;
    // Whether other flows were busy when it got full: only then does it hold
    // them back, and only then is a reader slower than the stall rule ended.
    bool contended = false;
    // What it received in the current busy window.
    std::chrono::steady_clock::time_point window_start = {};
    size_t window_bytes = 0;
  };
  // The last two flows seen busy (kMuxBusyBytes in a kMuxBusyWindow), and when.
  struct Busy {
    uint32_t id = 0;
    std::chrono::steady_clock::time_point at = {};
  };
  Busy busy[2];

  transport::WsSender ws_sender;
  std::shared_ptr<GuardedRatchet> ratchet;
  std::atomic<uint32_t> next_flow_id{1};
  // The receive task and every uplink share one strand: they take turns on
  // the ratchet anyway, and handing frames between them wakes no thread. The
  // WebSocket tasks run beside it, so encryption and TLS overlap.
  asio::any_io_executor strand;

  std::mutex mu;  // pending, flows and retired; never held across an await or while taking the ratchet
  std::unordered_map<uint32_t, async::OneShotSender<Result<void>>> pending;
  std::unordered_map<uint32_t, FlowEntry> flows;
  bool retired = false;  // the tunnel died: nothing registers any more
  // What the downlinks of the flows in `flows` hold, and their limits.
  std::shared_ptr<async::ByteTally> backlog = std::make_shared<async::ByteTally>();
  std::atomic<size_t> flow_backlog_bytes{kMuxFlowBacklogBytes};
  std::atomic<size_t> backlog_budget{kMuxBacklogBudget};
  std::atomic<int64_t> stall_limit_ms{kMuxFlowStallLimit.count()};

  // retire ends every waiting open_flow with `pending_error(id)` and every
  // open flow with `why`; returns how many opens were waiting.
  template <class PendingError>
  size_t retire(PendingError pending_error, const Error& why) {
    std::unordered_map<uint32_t, async::OneShotSender<Result<void>>> waiting;
    std::unordered_map<uint32_t, FlowEntry> open;
    {
      std::lock_guard g(mu);
      retired = true;
      waiting.swap(pending);
      open.swap(flows);
    }
    for (auto& [id, tx] : waiting) tx.send(Result<void>(pending_error(id)));
    for (auto& [id, entry] : open) entry.state->fail(why);
    return waiting.size();  // the senders go with `open` here: readers see the end after the failure
  }

  // opens_waiting: an open waits for its answer (behind whatever the tunnel
  // is held up by).
  bool opens_waiting() {
    std::lock_guard g(mu);
    return !pending.empty();
  }

  // note_received counts `size` bytes delivered to `e` (flow `id`) at `now`;
  // the caller holds `mu`.
  void note_received(uint32_t id, FlowEntry& e, size_t size, std::chrono::steady_clock::time_point now) {
    if (now - e.window_start > kMuxBusyWindow) {
      e.window_start = now;
      e.window_bytes = 0;
    }
    if ((e.window_bytes += size) < kMuxBusyBytes) return;
    if (busy[0].id != id) busy[1] = busy[0];
    busy[0] = {id, now};
  }

  // others_spoke: a flow other than `id` sent data since `since`: it may
  // wait for an answer behind what holds the tunnel.
  bool others_spoke(uint32_t id, std::chrono::steady_clock::time_point since) {
    std::lock_guard g(mu);
    for (const auto& [fid, e] : flows)
      if (fid != id && e.state->last_sent.load(std::memory_order_relaxed) > since.time_since_epoch().count())
        return true;
    return false;
  }

  // others_busy: a flow other than `id` was busy lately; the caller holds `mu`.
  bool others_busy(uint32_t id, std::chrono::steady_clock::time_point now) const {
    for (const Busy& b : busy)
      if (b.id != 0 && b.id != id && now - b.at < kMuxBusyWindow) return true;
    return false;
  }

  // take_pending removes the flow's waiting open_flow, if any.
  std::optional<async::OneShotSender<Result<void>>> take_pending(uint32_t id) {
    std::lock_guard g(mu);
    auto it = pending.find(id);
    if (it == pending.end()) return std::nullopt;
    auto tx = std::move(it->second);
    pending.erase(it);
    return tx;
  }

  void forget(uint32_t id) {
    std::optional<FlowEntry> entry;
    std::optional<async::OneShotSender<Result<void>>> waiting;
    {
      std::lock_guard g(mu);
      if (auto it = flows.find(id); it != flows.end()) {
        entry = std::move(it->second);
        flows.erase(it);
      }
      if (auto it = pending.find(id); it != pending.end()) {
        waiting = std::move(it->second);
        pending.erase(it);
      }
    }
  }

  // deliver queues a chunk for its flow, ending flows past their bounds.
  // With `may_wait`, a chunk that would take its flow past its byte bound is
  // handed back instead, for the caller to wait for the reader first.
  std::optional<Bytes> deliver(uint32_t id, Bytes payload, bool may_wait = false);
  // wait_for_room waits until the flow's reader has made room for `size`
  // bytes, the flow is gone, or it is to be ended: while opens wait or other
  // flows were busy as it got full, when its reader took less than half its
  // bound in the stall limit since then; otherwise when its reader took
  // nothing for kMuxLoneReaderStopLimit.
  asio::awaitable<void> wait_for_room(uint32_t id, size_t size);
  // end_lagging ends a flow whose reader is too far behind: what is queued
  // for it is dropped, its reader sees `why`, and the server gets a CloseFlow.
  void end_lagging(FlowEntry entry, Error why);
  void on_control(const ControlMessage& m);
};

namespace {
void forget_closed_flow(MuxTunnel::Impl& impl, const MuxFlowState& st) {
  std::optional<MuxTunnel::Impl::FlowEntry> entry;  // its sender goes outside the lock
  std::lock_guard g(impl.mu);
  if (auto it = impl.flows.find(st.id); it != impl.flows.end() && it->second.state.get() == &st) {
    entry = std::move(it->second);
    impl.flows.erase(it);
  }
}
}  // namespace

std::optional<Bytes> MuxTunnel::Impl::deliver(uint32_t id, Bytes payload, bool may_wait) {
  const size_t size = payload.size();
  std::unique_lock lk(mu);
  auto it = flows.find(id);
  if (it == flows.end()) {
    lk.unlock();
    LOG_TRACE(kTarget, "Data for unknown flow {}", id);
    return std::nullopt;
  }
  if (may_wait) {
    const size_t held = it->second.downlink.bytes(), bound = flow_backlog_bytes.load();
    if (sum_exceeds(held, size, bound)) return payload;
    if (held < bound / 2) it->second.full_since.reset();
  }
  if (const size_t held = backlog->bytes(); sum_exceeds(held, size, backlog_budget.load())) {
    // Past the tunnel's budget: the flow holding the most goes, this one included.
    auto worst = it;
    size_t worst_bytes = it->second.downlink.bytes();
    for (auto f = flows.begin(); f != flows.end(); ++f) {
      if (const size_t b = f->second.downlink.bytes(); b > worst_bytes) {
        worst = f;
        worst_bytes = b;
      }
    }
    const uint32_t worst_id = worst->first;
    FlowEntry evicted = std::move(worst->second);
    flows.erase(worst);
    lk.unlock();
    LOG_WARN(kTarget,
             "Flows hold {} bytes their readers have not taken, past the tunnel's {}: closing flow {}, which holds {}",
             held + size, backlog_budget.load(), worst_id, worst_bytes);
    end_lagging(std::move(evicted),
                make_error("Flow {} closed: it held the most of what the tunnel's readers had not taken ({} bytes)",
                           worst_id, held + size));
    if (worst_id == id) return std::nullopt;
    lk.lock();
    it = flows.find(id);
    if (it == flows.end()) return std::nullopt;  // closed meanwhile
  }
  auto status = it->second.downlink.push_within(std::move(payload), kMuxFlowBacklogLimit, flow_backlog_bytes.load());
  if (status == async::PushStatus::Sent) {
    // At its bound, what goes in is what the reader took.
    FlowEntry& e = it->second;
    note_received(id, e, size, std::chrono::steady_clock::now());
    if (e.full_since && (e.taken_since_full += size) >= flow_backlog_bytes.load() / 2) e.full_since.reset();
    return std::nullopt;
  }
  // An open still waiting keeps waiting: its reader cannot be gone yet, and a
  // flow ended for lagging is no reason to give up on the tunnel.
  FlowEntry entry = std::move(it->second);
  flows.erase(it);
  lk.unlock();
  if (status == async::PushStatus::Closed) {
    LOG_TRACE(kTarget, "Flow {} receiver dropped, cleaning up", id);
    // A flow already closed gets its CloseFlow again; a live one is closed by
    // its own uplink once released, after its last data.
    const bool closed = ratchet->with([&](GuardedRatchet::Locked&) { return entry.state->close_sent; });
    if (!closed) return std::nullopt;
    if (auto sent = close_flow(ws_sender, *ratchet, id); !sent)
      LOG_DEBUG(kTarget, "Failed to send CloseFlow for flow {}: {}", id, sent.error().message());
    return std::nullopt;
  }
  // Its reader fell too far behind: end this flow rather than stall the others.
  const size_t behind = entry.downlink.bytes() + size;
  LOG_WARN(kTarget, "Flow {} reader fell {} bytes behind, closing the flow", id, behind);
  end_lagging(std::move(entry), make_error("Flow {} closed: its reader fell {} bytes behind", id, behind));
  return std::nullopt;
}

namespace {
// room_below waits until `tx` holds less than `below` bytes, or its reader
// is gone; nothing when the wait was cancelled first.
asio::awaitable<std::optional<bool>> room_below(async::Sender<Bytes> tx, size_t below) {
  co_await tx.wait_bytes_below(below, below);
  if (tx.bytes() >= below && !tx.is_closed()) co_return std::nullopt;
  co_return true;
}
}  // namespace

asio::awaitable<void> MuxTunnel::Impl::wait_for_room(uint32_t id, size_t size) {
  const size_t limit = flow_backlog_bytes.load();
  if (size > limit) co_return;
  const auto stall = std::chrono::milliseconds(stall_limit_ms.load());
  async::Sender<Bytes> tx;
  std::chrono::steady_clock::time_point full_since;
  bool contended = false;
  {
    std::lock_guard g(mu);
    auto it = flows.find(id);
    if (it == flows.end()) co_return;
    tx = it->second.downlink;
    if (!it->second.full_since) {
      const auto now = std::chrono::steady_clock::now();
      it->second.full_since = now;
      it->second.taken_since_full = 0;
      // Judged as it gets full: while it holds the tunnel, nobody else gets
      // anything, so nobody else would look busy.
      it->second.contended = others_busy(id, now);
    }
    full_since = *it->second.full_since;
    contended = it->second.contended;
  }
  // A socket to a slow client takes writes in bursts, a third of its buffer
  // at a time, so a lone flow's reader may take nothing for a while and
  // still be reading.
  const auto lone_stop = std::max<std::chrono::milliseconds>(stall, kMuxLoneReaderStopLimit);
  size_t held = tx.bytes();
  auto took_at = std::chrono::steady_clock::now();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    auto deadline = now + stall;  // how often to look again
    if (contended || opens_waiting() || others_spoke(id, full_since)) {
      // Every other flow's data and every FlowCreated wait behind this
      // flow's: a reader that takes less than half its bound in this time
      // holds them back no longer, and delivering ends its flow. Flows that
      // stay idle, or nearly so, lose nothing by waiting and do not count.
      if (now >= full_since + stall) co_return;
      deadline = std::min(deadline, full_since + stall);
    } else {
      if (now >= took_at + lone_stop) co_return;  // stopped: delivering ends the flow
      deadline = std::min(deadline, took_at + lone_stop);
    }
    if (co_await async::run_until(room_below(tx, limit - size + 1), deadline)) co_return;
    if (tx.is_closed()) co_return;
    if (const size_t now_held = tx.bytes(); now_held < held) {
      held = now_held;
      took_at = std::chrono::steady_clock::now();
    }
  }
}

void MuxTunnel::Impl::end_lagging(FlowEntry entry, Error why) {
  const uint32_t id = entry.state->id;
  // Its client gets a reset, not the rest of a transfer that failed: what
  // was held for it is let go now, not when the client finally reads or goes.
  entry.downlink.discard_queued();
  entry.state->fail(std::move(why));
  if (auto sent = close_flow(ws_sender, *ratchet, id, entry.state.get()); !sent)
    LOG_DEBUG(kTarget, "Failed to send CloseFlow for flow {}: {}", id, sent.error().message());
  // The downlink's sender goes last, with `entry`: its reader sees the end after the failure.
}

void MuxTunnel::Impl::on_control(const ControlMessage& m) {
  if (auto* c = m.get<ControlMessage::FlowCreated>()) {
    LOG_TRACE(kTarget, "FlowCreated {}", c->flow_id);
    if (auto tx = take_pending(c->flow_id)) tx->send(Result<void>{});
  } else if (auto* f = m.get<ControlMessage::FlowFailed>()) {
    LOG_WARN(kTarget, "FlowFailed {}: {}", f->flow_id, f->reason);
    if (auto tx = take_pending(f->flow_id)) tx->send(Result<void>(make_error("Server rejected: {}", f->reason)));
  } else if (auto* c = m.get<ControlMessage::CloseFlow>()) {
    LOG_TRACE(kTarget, "Server sent CloseFlow {}", c->flow_id);
    std::optional<FlowEntry> entry;  // its sender goes outside the lock; the reader then sees the end
    std::lock_guard g(mu);
    if (auto it = flows.find(c->flow_id); it != flows.end()) {
      entry = std::move(it->second);
      flows.erase(it);
    }
  }
  // CreateFlow, Keepalive and the reserved variants mean nothing to the client.
}

namespace {

// MuxFrames hands the tunnel's frames to their flows and its control messages
// to the tunnel.
struct MuxFrames {
  MuxTunnel::Impl& impl;
  std::atomic<bool>& alive;
  std::optional<std::pair<uint32_t, Bytes>> waiting = std::nullopt;  // a chunk whose flow has no room yet

  bool proceed(const transport::WsMessage&) const { return alive.load(); }
  void skipped(const transport::WsMessage& m) const {
    if (m.kind == transport::WsMessage::Kind::Text) LOG_WARN(kTarget, "Unexpected mux msg: {}", m.debug());
  }
  void unreadable(const Error& e) const { LOG_WARN(kTarget, "Bad RatchetMessage: {}", e.message()); }
  void undecryptable(const CoreError& e) const {
    LOG_ERROR(kTarget, "Ratchet desync on mux tunnel: {} — marking tunnel dead", e.debug());
  }
  session::FrameStep on_frame(session::ReceivedFrame& f) {
    using session::FrameStep;
    const ByteView plain(f.plaintext.data(), f.plaintext.size());
    // The padded frame and the mux frame inside it are read in place.
    auto frame = protocol::padded_frame_data(plain);
    if (!frame) {
      LOG_WARN(kTarget, "Unpad fail: {}", frame.error().message());
      return FrameStep::Next;
    }
    auto mux = protocol::read_mux_frame(*frame);
    if (!mux) {
      if (mux.error().expected() == protocol::kMuxHeaderSize) {
        LOG_WARN(kTarget, "Frame too short: {} bytes", frame->size());
      } else {
        LOG_WARN(kTarget, "Frame truncated: need {}, have {}", mux.error().expected(), frame->size());
      }
      return FrameStep::Next;
    }
    const uint32_t flow_id = mux->flow_id;
    const ByteView payload = mux->payload;
    const size_t len = payload.size();
    if (flow_id != protocol::kControlFlow) {
      // The payload goes on in the message's own buffer, moved to its front:
      // no allocation per chunk, and no copy under the flows lock.
      const size_t at = static_cast<size_t>(payload.data() - f.message.data.data());
      Bytes chunk = std::move(f.message.data);
      std::memmove(chunk.data(), chunk.data() + at, len);
      chunk.resize(len);
      if (auto back = impl.deliver(flow_id, std::move(chunk), true)) {
        waiting.emplace(flow_id, std::move(*back));
        return FrameStep::WaitForRoom;
      }
      return FrameStep::Next;
    }
    if (auto cm = ControlMessage::deserialize(payload)) impl.on_control(*cm);
    return FrameStep::Next;
  }
  // A plain function around a free coroutine, as g++ 12 miscompiles some
  // member coroutines (see the relay's).
  asio::awaitable<bool> wait_for_room() {
    auto [flow_id, chunk] = std::move(*waiting);
    waiting.reset();
    return deliver_when_room(impl, flow_id, std::move(chunk));
  }
  static asio::awaitable<bool> deliver_when_room(MuxTunnel::Impl& impl, uint32_t flow_id, Bytes chunk) {
    co_await impl.wait_for_room(flow_id, chunk.size());
    impl.deliver(flow_id, std::move(chunk));
    co_return true;
  }
};

// receive_loop is the tunnel's only reader; it ends only with the reason.
asio::awaitable<Error> receive_loop(MuxTunnel::Impl& impl, std::atomic<bool>& alive, transport::WsReceiver& receiver) {
  MuxFrames frames{impl, alive};
  // One undecryptable frame and the session can no longer be trusted: the
  // whole tunnel ends, and with it every flow.
  const session::ReceivePolicy policy{session::OnUndecryptable::EndSession, kMuxReceiveTimeout};
  const session::ReceiveOutcome out = co_await session::receive_frames(receiver, *impl.ratchet, policy, frames);
  switch (out.end) {
    case session::ReceiveEnd::IdleTimeout:
      // A server that went quiet may not read either: a sender waiting for
      // the connection's queue to drain would wait for ever.
      impl.ws_sender.abort();
      co_return Error("WebSocket receive timeout (15s) — connection appears dead");
    case session::ReceiveEnd::ConnectionLost:
      co_return Error("WebSocket closed");
    case session::ReceiveEnd::Stopped:
      co_return Error("Tunnel marked dead, exiting receive loop");
    case session::ReceiveEnd::ServerClosed:
      co_return Error("Server closed connection");
    case session::ReceiveEnd::Undecryptable:
      break;
  }
  alive = false;
  std::unordered_map<uint32_t, async::OneShotSender<Result<void>>> waiting;
  {
    std::lock_guard p(impl.mu);
    waiting.swap(impl.pending);
  }
  for (auto& [id, tx] : waiting) tx.send(Result<void>(Error("Mux tunnel ratchet desync — reconnect required")));
  co_return Error("Ratchet desync on mux tunnel");
}

// run_mux_receive_loop runs the tunnel's reader; `token` names the tunnel as
// the current connection, which it stops being once its reader has ended.
asio::awaitable<void> run_mux_receive_loop(std::shared_ptr<MuxTunnel> tunnel, MuxTunnel::Impl* impl,
                                           std::atomic<bool>* alive, transport::WsReceiver receiver, uint64_t token) {
  Error why = co_await receive_loop(*impl, *alive, receiver);
  receiver = transport::WsReceiver();
  LOG_ERROR(kTarget, "SOCKS5 multiplexed tunnel receive loop ended: {}", why.message());
  alive->exchange(false);
  stats::metrics().disconnected(token);
  LOG_ERROR(kTarget, "SOCKS5 multiplexed tunnel marked as DEAD — next flow will trigger reconnect");
  // Every flow and every waiting open ends now, not when the tunnel is destroyed.
  size_t cleared = impl->retire(
      [](uint32_t id) {
        return make_error("Mux tunnel disconnected while waiting for FlowCreated ACK for flow {}", id);
      },
      Error(why).context("Multiplexed tunnel lost"));
  LOG_DEBUG(kTarget, "Cleared {} pending flow ACKs after tunnel disconnect", cleared);
  tunnel.reset();
}

}  // namespace

// ---- MuxTunnel ----

MuxTunnel::MuxTunnel() : impl_(std::make_unique<Impl>()) {}
MuxTunnel::~MuxTunnel() = default;

asio::awaitable<Result<std::shared_ptr<MuxTunnel>>> MuxTunnel::connect(const session::ServerEndpoint& endpoint,
                                                                       const session::Credentials& credentials,
                                                                       std::string path,
                                                                       std::optional<async::Relocation> relocation) {
  const std::string& server_host = endpoint.host;
  const uint16_t server_port = endpoint.port;
  LOG_INFO(kTarget, "Connecting SOCKS5 multiplexed tunnel to {}:{}{}", server_host, server_port, path);
  LOG_DEBUG(kTarget, "WebSocket path for mux tunnel: {}", path);
  stats::metrics().connecting();
  auto ws = co_await session::connect_tls_websocket_relocatable(server_host, server_port, path, endpoint.sni_hostname,
                                                                endpoint.tls_fingerprint, std::move(relocation));
  if (!ws) {
    LOG_ERROR(kTarget, "MUX WebSocket connect failed: {}:{}", server_host, server_port);
    log_cause(kTarget, ws.error());
    stats::metrics().connect_failed();
    co_return std::move(ws).error().context("Failed to establish multiplexed WebSocket connection");
  }
  ws->tls().keep_read_buffer();  // one for every flow: its replies are read whole
  session::SessionStart start{
      .kind = session::TunnelKind::Multiplexed,
      .server_identity = endpoint.server_identity,
      .host = server_host,
      .port = server_port};
  auto s = co_await session::start_session(std::move(*ws), credentials, std::move(start));
  if (!s) {
    stats::metrics().connect_failed();
    co_return std::move(s).error();
  }
  LOG_INFO(kTarget, "SOCKS5 multiplexed tunnel X3DH handshake completed");

  std::shared_ptr<MuxTunnel> tunnel(new MuxTunnel());
  tunnel->impl_->ws_sender = std::move(s->sender);
  tunnel->impl_->ratchet = std::move(s->ratchet);
  transport::WsReceiver receiver = std::move(s->receiver);
  auto ex = co_await asio::this_coro::executor;
  tunnel->impl_->strand = async::own_strand(ex);
  asio::co_spawn(tunnel->impl_->strand,
                 run_mux_receive_loop(tunnel, tunnel->impl_.get(), &tunnel->alive_, std::move(receiver),
                                      stats::metrics().connected()),
                 asio::detached);
  co_return tunnel;
}

asio::awaitable<Result<MuxFlow>> MuxTunnel::open_flow(std::string host, uint16_t port) {
  auto self = shared_from_this();
  Impl& impl = *impl_;
  if (!alive_.load()) co_return Error("Mux tunnel receive loop is dead — reconnect required");
  const uint32_t id = impl.next_flow_id.fetch_add(1);
  if (id == protocol::kControlFlow) {
    // The ids wrapped: 0 is the control flow and the rest may still be in use.
    alive_ = false;
    impl.retire([](uint32_t) { return Error("Mux tunnel disconnected — reconnect required"); },
                Error("Mux tunnel flow ids used up"));
    co_return Error("Mux tunnel flow ids used up — reconnect required");
  }
  LOG_DEBUG(kTarget, "Opening flow {} to {}:{}", id, host, port);

  // The downlink is registered with the request, so data the server sends
  // right behind its FlowCreated finds the flow.
  auto [answer_tx, answer_rx] = async::oneshot<Result<void>>();
  auto [down_tx, down_rx] = async::bounded_channel<Bytes>(kMuxFlowChannelCapacity, impl.backlog);
  auto st = std::make_shared<MuxFlowState>(id);
  {
    std::lock_guard g(impl.mu);
    if (impl.retired) co_return Error("Mux tunnel disconnected — reconnect required");
    impl.pending.insert_or_assign(id, std::move(answer_tx));
    impl.flows.insert_or_assign(id, Impl::FlowEntry{std::move(down_tx), st});
  }
  auto sent = control_send(impl.ws_sender, *impl.ratchet,
                           ControlMessage(protocol::control::CreateFlow{id, host, port}), "CreateFlow");
  if (!sent) {
    impl.forget(id);
    co_return std::move(sent).error();
  }
  LOG_DEBUG(kTarget, "Sent CreateFlow {} → {}:{}", id, host, port);

  auto answer = co_await wait_answer(answer_rx, std::chrono::milliseconds(open_timeout_ms_.load()));
  if (!answer) {
    bool was_waiting = impl.take_pending(id).has_value();
    // Taken by someone else at the last moment: that answer is on its way.
    if (!was_waiting) answer = co_await answer_rx.wait();
  }
  if (!answer) {
    impl.forget(id);
    if (!alive_.exchange(false)) co_return Error("Mux tunnel disconnected — reconnect required");
    impl.retire([](uint32_t) { return Error("Mux tunnel disconnected — reconnect required"); },
                make_error("No answer to CreateFlow for flow {}", id));
    impl.ws_sender.abort();  // as for a silent server: nothing may be reading
    co_return make_error("Timeout waiting for FlowCreated ACK for flow {} — tunnel marked dead", id);
  }
  if (!*answer) {
    impl.forget(id);
    co_return std::move(*answer).error();
  }
  LOG_DEBUG(kTarget, "Flow {} created", id);

  auto close = std::make_shared<detail::FlowClose>();
  close->id = id;
  close->ws = impl.ws_sender;
  close->ratchet = impl.ratchet;
  close->st = st;
  close->tunnel = std::shared_ptr<Impl>(self, impl_.get());
  MuxFlowSender tx;
  tx.flow_ = close;
  MuxFlow flow;
  flow.flow_id = id;
  flow.tx.emplace(std::move(tx));
  flow.rx.emplace(std::move(down_rx));
  flow.tunnel_ = self;
  flow.state_ = std::move(st);
  flow.close_ = std::move(close);
  co_return flow;
}

size_t MuxTunnel::flow_entries() const {
  std::lock_guard g(impl_->mu);
  return impl_->flows.size();
}

void MuxTunnel::set_backlog_limits(size_t flow_bytes, size_t budget_bytes, std::chrono::milliseconds stall_limit) {
  impl_->flow_backlog_bytes.store(flow_bytes);
  impl_->backlog_budget.store(budget_bytes);
  impl_->stall_limit_ms.store(stall_limit.count());
}

size_t MuxTunnel::backlog_bytes() const { return impl_->backlog->bytes(); }

// ---- MuxFlow ----

std::optional<Error> MuxFlow::failure() const {
  if (!state_) return std::nullopt;
  std::lock_guard g(state_->mu);
  return state_->failure;
}

MuxFlow::MuxFlow(MuxFlow&& o) noexcept
    : flow_id(o.flow_id),
      tx(std::move(o.tx)),
      rx(std::move(o.rx)),
      tunnel_(std::move(o.tunnel_)),
      state_(std::move(o.state_)),
      close_(std::move(o.close_)) {
  o.tx.reset();
  o.rx.reset();
}

MuxFlow& MuxFlow::operator=(MuxFlow&& o) noexcept {
  if (this != &o) {
    release();
    flow_id = o.flow_id;
    tx = std::move(o.tx);
    rx = std::move(o.rx);
    tunnel_ = std::move(o.tunnel_);
    state_ = std::move(o.state_);
    close_ = std::move(o.close_);
    o.tx.reset();
    o.rx.reset();
  }
  return *this;
}

MuxFlow::~MuxFlow() { release(); }

void MuxFlow::release() {
  // The CloseFlow goes with the last of the handle and its senders.
  tx.reset();
  rx.reset();
  close_.reset();
  state_.reset();
  tunnel_.reset();
}

// ---- MuxFlowSender ----

asio::awaitable<bool> MuxFlowSender::send(Bytes chunk) {
  if (!flow_) co_return co_await channel_.send(std::move(chunk));
  // Held for the whole send: the flow's close waits for it.
  std::shared_ptr<detail::FlowClose> f = flow_;
  size_t off = 0;
  do {
    // A chunk too large for one frame goes out as several, in order.
    const size_t n = std::min(kMaxMuxChunk, chunk.size() - off);
    co_await f->ws.wait_queue_below(kMuxSendQueueHigh, kMuxSendQueueLow);
    if (auto sent = send_data_frame(f->ws, *f->ratchet, *f->st, ByteView(chunk).subspan(off, n)); !sent) {
      LOG_DEBUG(kTarget, "Flow {} -> WS loop ended: {}", f->id, sent.error().message());
      f->st->fail(std::move(sent).error());  // later sends fail at once
      co_return false;
    }
    f->st->last_sent.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    off += n;
  } while (off < chunk.size());
  LOG_TRACE(kTarget, "Flow {} → {} bytes", f->id, chunk.size());
  co_return true;
}

}  // namespace kavlo::tunnel
