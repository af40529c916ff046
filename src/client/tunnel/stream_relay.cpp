#include "client/tunnel/stream_relay.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "client/net/socket_io.hpp"
#include "client/session/guarded_ratchet.hpp"
#include "client/session/handshake.hpp"
#include "client/session/receive_frames.hpp"
#include "client/session/server_session.hpp"
#include "client/stats/metrics_source.hpp"
#include "client/transport/tls_boring.hpp"
#include "core/async/channel.hpp"
#include "core/async/run_until.hpp"
#include "core/async/strand.hpp"
#include "core/log.hpp"
#include "core/log_error.hpp"
#include "core/protocol/padding.hpp"
#include "platform/tcp_progress.hpp"

namespace kavlo::tunnel {

namespace {

constexpr const char* kTarget = "kavlo::stream_relay";
// Frames the uplink lets wait for the WebSocket writer before it reads on:
// the queue itself is unbounded, so a fast client would otherwise fill memory.
constexpr size_t kRelaySendQueueHigh = 64;
constexpr size_t kRelaySendQueueLow = 32;
constexpr auto kRelayEndPause = std::chrono::milliseconds(50);
// failure_close tells the WebSocket close codes that report an error (a
// protocol or policy fault, an unexpected condition at the server, a gateway
// that failed). A normal end, a server going away, a Close without a code and
// codes of the server's own keep the clean end of a finished relay.
bool failure_close(uint16_t code) { return (code >= 1002 && code <= 1003) || (code >= 1007 && code <= 1014); }

// The relay's tasks, by their index in Relay's cancellation signals.
constexpr int kUplink = 0, kDownlink = 1, kLocalWriter = 2;

// Relay is the state the three relay tasks share. Every task runs on
// `strand`, so the socket and the flags need no lock; the ratchet's guard is
// never contended here.
struct Relay {
  explicit Relay(tcp::socket s, std::shared_ptr<session::GuardedRatchet> r, transport::WsSender tx,
                 transport::WsReceiver rx)
      : strand(async::own_strand(s.get_executor())),
        local(std::move(s)),
        ratchet(std::move(r)),
        sender(std::move(tx)),
        receiver(std::move(rx)) {}

  asio::any_io_executor strand;
  tcp::socket local;
  std::shared_ptr<session::GuardedRatchet> ratchet;
  transport::WsSender sender;
  transport::WsReceiver receiver;
  bool aborted = false;
  bool client_ended = false;  // the client has ended its side
  bool end_sent = false;      // the reply's end went to the client
  std::chrono::steady_clock::time_point last_delivery;  // since the client's end, when a byte last reached it
  std::chrono::milliseconds fin_limit{0};  // how long after the client's end nothing may reach it
  std::optional<Error> server_failure;  // the server side broke: the relay's result
  asio::cancellation_signal cancel[3];
  bool started[3] = {};  // the task has run its first step

  // begin is each task's first step. A task that finds the relay aborted
  // before it began ends at once.
  bool begin(int task) {
    started[task] = true;
    return !aborted;
  }
  // abort ends the relay after an error: the client sees a reset, and every
  // task's pending wait is cancelled so the relay ends now. A task not begun
  // yet is left to see `aborted` at its start: cancelled before its first
  // step, it would throw past its own end instead of returning.
  void abort() {
    if (aborted) return;
    aborted = true;
    net::reset_connection(local);
    for (int i = 0; i < 3; ++i)
      if (started[i]) cancel[i].emit(asio::cancellation_type::terminal);
  }
  void fail_server(Error e) {
    if (!server_failure) server_failure = std::move(e);
    abort();
  }
};

asio::awaitable<std::optional<bool>> room_in_queue(transport::WsSender tx) {
  co_await tx.wait_queue_below(kRelaySendQueueHigh, kRelaySendQueueLow);
  co_return true;
}

// wait_for_the_server waits while the server takes none of the upload. The
// client is not read meanwhile, so its end or its reset is looked for in
// the connection's state: once seen, and once neither the upload nor the
// reply has moved for the limit after it, the relay ends (false).
asio::awaitable<bool> wait_for_the_server(Relay& r) {
  const auto look = r.fin_limit.count() > 0 ? net::progress_look(r.fin_limit) : std::chrono::milliseconds(1000);
  size_t queued = r.sender.queued();
  auto moved = std::chrono::steady_clock::now();
  while (r.sender.queued() >= kRelaySendQueueHigh && !r.sender.is_closed()) {
    co_await async::run_until(room_in_queue(r.sender), std::chrono::steady_clock::now() + look);
    if (r.aborted) co_return false;
    const auto now = std::chrono::steady_clock::now();
    if (r.sender.queued() < queued) moved = now;
    queued = r.sender.queued();
    if (r.fin_limit.count() == 0 || !platform::tcp_peer_ended(r.local.native_handle())) continue;
    if (!r.client_ended) {
      LOG_DEBUG(kTarget, "Local connection ended while the server takes none of its upload");
      r.client_ended = true;
      r.last_delivery = now;
    }
    if (now >= std::max(r.last_delivery, moved) + r.fin_limit) {
      LOG_DEBUG(kTarget, "Nothing reached the client for {} ms after its end: ending the relay", r.fin_limit.count());
      // The server's connection goes too: its writer waits on a server that
      // reads nothing, and would hold it for good.
      r.sender.abort();
      r.abort();
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<Result<void>> stream_relay_uplink_task(std::shared_ptr<Relay> r) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (!r->begin(kUplink)) co_return Result<void>{};
  for (;;) {
    if (!co_await wait_for_the_server(*r)) co_return Result<void>{};
    co_await r->sender.wait_queue_below(kRelaySendQueueHigh, kRelaySendQueueLow);
    if (r->aborted) co_return Result<void>{};
    // Past the budget, the others on this strand (the downlink, the writer)
    // get their turn first.
    if (!net::may_complete_in_place()) co_await asio::post(r->strand, asio::use_awaitable);
    if (r->aborted) co_return Result<void>{};
    auto [ec, chunk] = co_await net::read_socket_chunk(r->local, kRelayReadSize);
    if (r->aborted) co_return Result<void>{};
    if (ec == asio::error::eof) {
      // The client is done sending. The server is not told; replies keep coming.
      LOG_DEBUG(kTarget, "Local connection closed (read 0 bytes)");
      r->client_ended = true;
      r->last_delivery = std::chrono::steady_clock::now();
      co_return Result<void>{};
    }
    if (ec) {
      LOG_WARN(kTarget, "Error reading from local: {}", ec.message());
      r->abort();
      co_return transport::system_error(ec);
    }
    const size_t n = chunk.size();
    const ByteView data(chunk.data(), n);
    auto pad = protocol::frame_padding(data.size());  // n <= 8192: always fits
    if (!pad) {
      r->abort();
      co_return Error(pad.error().display());
    }
    const ByteView plain[] = {pad->prefix_bytes(), data, pad->padding_bytes()};
    auto sealed = r->ratchet->seal(plain, protocol::MessageType::Data);
    if (!sealed) {
      r->abort();
      co_return make_error("Encryption failed: {}", sealed.error().display());
    }
    if (auto sent = r->sender.send(transport::WsMessage::binary(std::move(*sealed))); !sent) {
      // Only the uplink is over. The downlink tells a broken connection (its
      // queue ends without a Close, and it resets the client) from the
      // server's Close, after which the writer still owes the client the end
      // of a whole reply that a reset here would lose.
      LOG_WARN(kTarget, "Error sending WebSocket frame: {}", sent.error().message());
      co_return std::move(sent).error();
    }
    LOG_DEBUG(kTarget, "Relayed {} bytes local->remote", n);
  }
}

// RelayFrames passes the reply's bytes on to the writer of the client's socket.
struct RelayFrames {
  Relay& r;
  async::Sender<Bytes>& to_writer;
  bool writer_gone = false;
  Bytes reply = {};  // a frame's bytes, waiting for room in the writer's queue

  bool proceed(const transport::WsMessage&) const { return !r.aborted; }
  void skipped(const transport::WsMessage&) const { LOG_DEBUG(kTarget, "Unexpected WebSocket message type"); }
  void unreadable(const Error& e) const {
    LOG_WARN(kTarget, "Failed to deserialize RatchetMessage: {}", e.message());
  }
  void undecryptable(const CoreError& e) const { LOG_WARN(kTarget, "Decryption failed: {}", e.display()); }
  session::FrameStep on_frame(session::ReceivedFrame& f) {
    auto data = protocol::decode_length_prefixed_frame(ByteView(f.plaintext.data(), f.plaintext.size()));
    if (!data) {
      LOG_WARN(kTarget, "Unpad failed: {}", "Failed to unpad received frame");
      return session::FrameStep::Next;
    }
    reply = std::move(*data);
    return session::FrameStep::WaitForRoom;
  }
  // A plain function around a free coroutine: g++ 12 miscompiles this one as
  // a member coroutine (it traps when resumed).
  asio::awaitable<bool> wait_for_room() { return pass_on(r, to_writer, std::move(reply), writer_gone); }

  // pass_on queues `data` for the writer once its queue has room; false ends the downlink.
  static asio::awaitable<bool> pass_on(Relay& r, async::Sender<Bytes>& to_writer, Bytes data, bool& writer_gone) {
    // A client that stops reading holds the downlink here, and with it the
    // connection's reader once its queue is full.
    co_await to_writer.wait_bytes_below(kRelayWriterQueueHigh, kRelayWriterQueueLow);
    if (r.aborted) co_return false;
    const bool sent = co_await to_writer.send(std::move(data));
    if (!sent && !r.aborted) writer_gone = true;
    co_return sent;
  }
};

asio::awaitable<Result<void>> stream_relay_downlink_task(std::shared_ptr<Relay> r, async::Sender<Bytes> to_writer) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (!r->begin(kDownlink)) co_return Result<void>{};
  RelayFrames frames{*r, to_writer};
  // Skipping a frame that does not decrypt would leave a silent gap in the
  // client's byte stream: the relay ends instead.
  const session::ReceivePolicy policy{session::OnUndecryptable::EndSession, std::nullopt};
  const session::ReceiveOutcome out = co_await session::receive_frames(r->receiver, *r->ratchet, policy, frames);
  if (r->aborted) co_return Result<void>{};
  switch (out.end) {
    case session::ReceiveEnd::ConnectionLost: {
      // The queue ends without the server's Close only when the connection
      // broke: the client must not take what it got for the whole reply.
      LOG_DEBUG(kTarget, "WebSocket read returned None");
      Error lost("Server connection lost before the relay ended");
      r->fail_server(lost);
      co_return lost;
    }
    case session::ReceiveEnd::ServerClosed: {
      LOG_DEBUG(kTarget, "WebSocket closed by server");
      // A Close that reports an error (the target refused or unreachable)
      // must not reach the client as the end of a whole reply.
      if (!out.close || !failure_close(out.close->code)) co_return Result<void>{};
      Error e = out.close->reason.empty()
                    ? make_error("Server closed the relay: {}", out.close->code)
                    : make_error("Server closed the relay: {} {}", out.close->code, out.close->reason);
      r->fail_server(e);
      co_return e;
    }
    case session::ReceiveEnd::Undecryptable: {
      Error e = make_error("Decryption failed: {}", out.error->display());
      r->fail_server(e);
      co_return e;
    }
    case session::ReceiveEnd::Stopped:
    case session::ReceiveEnd::IdleTimeout:
      break;
  }
  if (frames.writer_gone) LOG_DEBUG(kTarget, "Local writer channel closed");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> stream_relay_local_writer_task(std::shared_ptr<Relay> r, async::Receiver<Bytes> from) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (!r->begin(kLocalWriter)) co_return Result<void>{};
  std::vector<Bytes> batch;
  std::vector<asio::const_buffer> bufs;
  for (;;) {
    auto data = co_await from.recv();
    if (r->aborted) co_return Result<void>{};
    if (!data) {
      // The downlink ended cleanly: pass the end of the reply on as a FIN.
      boost::system::error_code ignored;
      r->local.shutdown(tcp::socket::shutdown_send, ignored);
      r->end_sent = true;
      co_return Result<void>{};
    }
    // The frames already queued behind it go out in the same write: one
    // system call and one turn of the loop for a burst, not one per frame.
    batch.push_back(std::move(*data));
    net::take_queued(from, batch);
    for (const Bytes& b : batch) bufs.emplace_back(b.data(), b.size());
    // The whole batch per system call: Asio's default takes 64 KiB at a time,
    // one frame, with a turn of the loop between.
    auto whole_batch = [](const boost::system::error_code& ec, size_t) -> size_t { return ec ? 0 : 2 * net::kGatherBytes; };
    auto [ec, n] = co_await asio::async_write(r->local, bufs, whole_batch, asio::as_tuple(asio::use_awaitable));
    bufs.clear();
    if (r->aborted) co_return Result<void>{};
    if (ec) {
      LOG_WARN(kTarget, "Error writing to local: {}", ec.message());
      r->abort();
      co_return transport::system_error(ec);
    }
    if (r->client_ended) r->last_delivery = std::chrono::steady_clock::now();
    for (const Bytes& b : batch) LOG_DEBUG(kTarget, "Relayed {} bytes remote->local", b.size());
    batch.clear();
  }
}

// TaskEnd is one relay task's outcome as the join loop sees it.
struct TaskEnd {
  std::exception_ptr panic;
  Result<void> result;
};

void log_task_end(const TaskEnd& end) {
  if (end.panic) {
    std::string what = "unknown";
    try {
      std::rethrow_exception(end.panic);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    LOG_DEBUG(kTarget, "Relay task aborted: {}", what);
  } else if (!end.result) {
    LOG_ERROR(kTarget, "Relay task error: {}", end.result.error().message());
    log_causes(kTarget, end.result.error());
  } else {
    LOG_DEBUG(kTarget, "Relay task completed");
  }
}

// join_relay_tasks waits for the three tasks, on the relay's strand. No task
// stops another by ending; but once the client has ended its side, a relay
// that delivers nothing to it for `fin_limit` is ended (a zero limit: never).
asio::awaitable<void> join_relay_tasks(std::shared_ptr<Relay> r, async::Receiver<TaskEnd> done,
                                       std::chrono::milliseconds fin_limit) {
  std::optional<net::PeerProgress> progress;  // from the client's end on
  for (int ended = 0; ended < 3;) {
    std::optional<TaskEnd> end;
    if (fin_limit.count() > 0 && r->client_ended && !r->aborted) {
      if (!progress) progress.emplace(r->local);
      const auto wake =
          std::min(r->last_delivery + fin_limit, std::chrono::steady_clock::now() + net::progress_look(fin_limit));
      end = co_await async::run_until(done.recv(), wake);
      if (!end) {
        const auto now = std::chrono::steady_clock::now();
        if (now < wake) break;  // every task is gone
        if (progress->moved()) {  // it took more of a write made before
          r->last_delivery = std::max(r->last_delivery, now);
          continue;
        }
        if (now < r->last_delivery + fin_limit) continue;
        LOG_DEBUG(kTarget, "Nothing reached the client for {} ms after its end: ending the relay", fin_limit.count());
        r->abort();
        continue;
      }
    } else {
      end = co_await done.recv();
      if (!end) break;
    }
    ++ended;
    log_task_end(*end);
  }
}

}  // namespace

StreamRelay::StreamRelay(session::ServerSession s, std::shared_ptr<async::ByteTally> held)
    : s_(std::make_unique<session::ServerSession>(std::move(s))), held_(std::move(held)) {}
StreamRelay::StreamRelay(StreamRelay&&) noexcept = default;
StreamRelay& StreamRelay::operator=(StreamRelay&&) noexcept = default;
StreamRelay::~StreamRelay() = default;

asio::awaitable<Result<StreamRelay>> StreamRelay::connect(const session::ServerEndpoint& endpoint,
                                                          const session::Credentials& credentials,
                                                          std::optional<async::Relocation> relocation) {
  const std::string& host = endpoint.host;
  const uint16_t port = endpoint.port;
  LOG_INFO(kTarget, "Connecting StreamRelay to {}:{}{}", host, port, endpoint.path);
  auto ws = co_await session::connect_tls_websocket_relocatable(host, port, endpoint.path, endpoint.sni_hostname,
                                                                endpoint.tls_fingerprint, std::move(relocation));
  if (!ws)
    co_return std::move(ws).error().context("Failed to establish WebSocket connection").context(
        "Failed to connect StreamRelay");
  LOG_DEBUG(kTarget, "WebSocket connection established");
  auto held = std::make_shared<async::ByteTally>();
  session::SessionStart start{
      .kind = session::TunnelKind::Relay,
      .server_identity = endpoint.server_identity,
      .host = host,
      .port = port,
      .held = held};
  auto s = co_await session::start_session(std::move(*ws), credentials, std::move(start));
  if (!s) co_return std::move(s).error().context("Failed to connect StreamRelay");
  LOG_INFO(kTarget, "StreamRelay X3DH handshake completed successfully");
  co_return StreamRelay(std::move(*s), std::move(held));
}

Result<void> StreamRelay::send_frame(ByteView plaintext) {
  auto pad = protocol::frame_padding(plaintext.size());
  if (!pad) return Error(pad.error().display());
  const ByteView plain[] = {pad->prefix_bytes(), plaintext, pad->padding_bytes()};
  auto sealed = s_->ratchet->seal(plain, protocol::MessageType::Data);
  if (!sealed) return make_error("Double Ratchet encryption failed: {}", sealed.error().display());
  if (auto sent = s_->sender.send(transport::WsMessage::binary(std::move(*sealed))); !sent)
    return std::move(sent).error().context("Failed to send WebSocket frame");
  LOG_DEBUG(kTarget, "Sent frame: {} bytes plaintext", plaintext.size());
  return Result<void>{};
}

asio::awaitable<Result<void>> StreamRelay::run(tcp::socket local, std::chrono::milliseconds client_fin_limit) {
  LOG_INFO(kTarget, "Starting bidirectional relay");
  auto r = std::make_shared<Relay>(std::move(local), std::move(s_->ratchet), std::move(s_->sender),
                                   std::move(s_->receiver));
  s_.reset();
  r->fin_limit = client_fin_limit;
  auto [to_writer, writer_rx] = async::bounded_channel<Bytes>(kRelayWriterQueue, held_);
  auto [done_tx, done_rx] = async::unbounded_channel<TaskEnd>();

  auto spawn = [&](int i, asio::awaitable<Result<void>> task) {
    asio::co_spawn(r->strand, std::move(task),
                   asio::bind_cancellation_slot(r->cancel[i].slot(),
                                                [done = done_tx](std::exception_ptr e, Result<void> result) {
                                                  done.try_send(TaskEnd{e, std::move(result)});
                                                }));
  };
  spawn(kUplink, stream_relay_uplink_task(r));
  spawn(kDownlink, stream_relay_downlink_task(r, std::move(to_writer)));
  spawn(kLocalWriter, stream_relay_local_writer_task(r, std::move(writer_rx)));
  done_tx = {};

  // The join reads the tasks' state, so it runs where they do: in place when
  // this task runs there already (a loop that is its own strand), which
  // spares an idle relay a task of its own.
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  if (here == r->strand)
    co_await join_relay_tasks(r, std::move(done_rx), client_fin_limit);
  else
    co_await asio::co_spawn(r->strand, join_relay_tasks(r, std::move(done_rx), client_fin_limit),
                            asio::use_awaitable);

  asio::steady_timer pause(co_await asio::this_coro::executor, kRelayEndPause);
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  LOG_INFO(kTarget, "Relay completed");
  // Tasks are done: the strand is quiet, the state can be read here.
  std::optional<Error> failure = std::move(r->server_failure);
  const bool finish = !r->aborted;
  const bool end_sent = r->end_sent;
  tcp::socket client = std::move(r->local);
  r.reset();  // drops the connection's queues: its tasks close it
  if (finish) co_await net::finish_connection(client, net::kFinishLimit, end_sent);
  if (failure) co_return std::move(*failure);
  co_return Result<void>{};
}

size_t StreamRelay::held_bytes() const { return held_ ? held_->bytes() : 0; }

}  // namespace kavlo::tunnel
