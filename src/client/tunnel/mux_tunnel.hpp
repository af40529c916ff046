#pragma once
// MuxTunnel: many proxied TCP connections (flows) over one encrypted
// WebSocket; MuxFlow: one flow, seen as a sender of byte chunks to the server
// and a bounded channel of the server's.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/session/server_endpoint.hpp"
#include "client/transport/websocket.hpp"
#include "core/async/channel.hpp"
#include "core/async/oneshot.hpp"
#include "core/async/relocatable.hpp"
#include "core/bytes.hpp"
#include "core/error.hpp"

namespace kavlo::tunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Chunks a flow's downlink channel holds.
inline constexpr size_t kMuxFlowChannelCapacity = 256;
// Largest chunk one data frame carries: its 6-byte flow header and the chunk
// must fit the padded frame's 16-bit length. Larger chunks are split.
inline constexpr size_t kMaxMuxChunk = 65529;
// Chunks, and bytes, a flow's downlink may hold, channel included, while its
// reader lags; one more of either ends that flow, and drops what it held,
// instead of stalling every other one.
inline constexpr size_t kMuxFlowBacklogLimit = 1024;
inline constexpr size_t kMuxFlowBacklogBytes = 8u << 20;
// A chunk that would take its flow past kMuxFlowBacklogBytes first waits
// for its reader, which may just be slower than the server. Every flow
// waits meanwhile, so while opens wait for their answer, other flows were
// busy (kMuxBusyBytes within kMuxBusyWindow) when it got full or have sent
// since (and may wait for the answer), a flow at
// its bound whose reader takes less than half the bound in this time is
// ended. Otherwise (alone, or beside idle flows) it is ended only once its
// reader has taken nothing for kMuxLoneReaderStopLimit (or this limit, if
// longer).
inline constexpr std::chrono::milliseconds kMuxFlowStallLimit{500};
inline constexpr std::chrono::seconds kMuxLoneReaderStopLimit{10};
inline constexpr size_t kMuxBusyBytes = 256u << 10;
inline constexpr std::chrono::seconds kMuxBusyWindow{1};
// Bytes the downlinks of all of a tunnel's flows may hold together; a chunk
// that would pass it ends the flow holding the most, which may be its own.
inline constexpr size_t kMuxBacklogBudget = 256u << 20;
// How long open_flow waits for the server's FlowCreated or FlowFailed.
inline constexpr std::chrono::seconds kFlowOpenTimeout{10};
// Silence after which the receive loop takes the connection for dead.
inline constexpr std::chrono::seconds kMuxReceiveTimeout{15};

class MuxTunnel;
namespace detail {
struct MuxFlowState;
struct FlowClose;
}

// MuxFlowSender sends a flow's chunks to the server. A send seals the chunk
// into data frames (one each, larger ones split) and queues them for the
// connection's writer there and then, on the caller's task, waiting first
// while the writer lags; false, the chunk dropped, once the flow has failed.
// Copies send on the same flow, one send at a time. A sender made from a
// channel sends into that channel instead (a flow of another kind, tests).
class MuxFlowSender {
 public:
  MuxFlowSender() = default;
  MuxFlowSender(async::Sender<Bytes> channel) : channel_(std::move(channel)) {}  // NOLINT: a channel is a sender
  asio::awaitable<bool> send(Bytes chunk);

 private:
  friend class MuxTunnel;
  async::Sender<Bytes> channel_;
  std::shared_ptr<detail::FlowClose> flow_;  // absent: a channel's sender
};

// MuxFlow is one open flow, owned by one caller. Take `tx` and `rx` out and
// keep the MuxFlow until the proxied connection ends: once it is dropped and
// no copy of `tx` is left (nor a send in progress), the flow is closed at the
// server behind its last data. Dropping only `tx` half-closes: `rx` keeps
// delivering.
class MuxFlow {
 public:
  uint32_t flow_id = 0;
  std::optional<MuxFlowSender> tx;
  // The server's payloads in order. Its end means the server closed the flow
  // or the flow failed: failure() tells which. A flow that failed may end
  // before payloads that were queued.
  std::optional<async::Receiver<Bytes>> rx;

  // failure is why the flow ended abnormally (tunnel lost, a reader that
  // fell too far behind, a failed send); nullopt while it is healthy and
  // after the server's CloseFlow. A caller that sees one resets its client.
  std::optional<Error> failure() const;

  MuxFlow(MuxFlow&&) noexcept;
  MuxFlow& operator=(MuxFlow&&) noexcept;
  ~MuxFlow();

 private:
  friend class MuxTunnel;
  MuxFlow() = default;
  void release();
  std::weak_ptr<MuxTunnel> tunnel_;
  std::shared_ptr<detail::MuxFlowState> state_;
  std::shared_ptr<detail::FlowClose> close_;  // the last holder of it closes the flow
};

class MuxTunnel : public std::enable_shared_from_this<MuxTunnel> {
 public:
  // connect opens the connection to `path` (the multiplexed one, not the
  // endpoint's own), runs the multiplexed handshake and starts the receive
  // task. Connect and handshake reply are time-limited. With a relocation,
  // the connection's TLS and WebSocket work moves to its spare loop while it
  // carries a heavy stream, and comes back to the caller's loop after.
  static asio::awaitable<Result<std::shared_ptr<MuxTunnel>>> connect(
      const session::ServerEndpoint& endpoint, const session::Credentials& credentials, std::string path,
      std::optional<async::Relocation> relocation = std::nullopt);

  // is_alive is false once the tunnel is dead; it never comes back.
  bool is_alive() const { return alive_.load(); }

  // open_flow asks the server for a flow to host:port and returns it once the
  // server confirmed it, or the reason it did not (see the error texts).
  asio::awaitable<Result<MuxFlow>> open_flow(std::string host, uint16_t port);

  // set_flow_open_timeout replaces kFlowOpenTimeout for later open_flow calls (tests).
  void set_flow_open_timeout(std::chrono::milliseconds limit) { open_timeout_ms_.store(limit.count()); }
  // flow_entries counts the flows the receive task still holds a downlink for (tests).
  size_t flow_entries() const;
  // set_backlog_limits replaces kMuxFlowBacklogBytes, kMuxBacklogBudget and
  // kMuxFlowStallLimit (tests).
  void set_backlog_limits(size_t flow_bytes, size_t budget_bytes,
                          std::chrono::milliseconds stall_limit = kMuxFlowStallLimit);
  // backlog_bytes is what the downlinks of the flows it still holds hold together (tests).
  size_t backlog_bytes() const;

  ~MuxTunnel();

  struct Impl;

 private:
  friend class MuxFlow;
  friend struct Impl;
  MuxTunnel();
  std::atomic<bool> alive_{true};
  std::atomic<int64_t> open_timeout_ms_{std::chrono::milliseconds(kFlowOpenTimeout).count()};
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavlo::tunnel
