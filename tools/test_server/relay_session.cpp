// The relay session: one target per connection, both directions on the
// connection's strand. A target that streams (a read fills the buffer) is
// read on a second thread from then on, through a duplicate of its socket
// watched there, and sealed on a third, so reads, the ratchet and TLS work
// side by side; a writer sends what is queued in batches. The ratchet lock is
// held for one frame and the queueing of its message.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/async/channel.hpp"
#include "core/async/oneshot.hpp"
#include "core/async/relocatable.hpp"
#include "core/log.hpp"
#include "core/protocol/ratchet_message.hpp"
#include "core/protocol/target_address.hpp"
#include "core/protocol/wire.hpp"
#include "seal_pipe.hpp"
#include "session_crypto.hpp"
#include "sessions.hpp"

namespace kavlo::test_server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using transport::WsMessage;
using transport::WsStream;

namespace {

constexpr const char* kTarget = "kavlo::test_server";
// As much as one padded frame carries: per byte, fewer frames cost less on both sides.
constexpr size_t kTargetRead = protocol::kMaxFramePayload;
constexpr size_t kOutQueue = 64;            // messages waiting for the writer

struct RelayState {
  RelayState(SessionCrypto c, async::Workers loops, std::shared_ptr<SessionRecord> record)
      : crypto(std::move(c)), loops(std::move(loops)), record(std::move(record)) {}
  std::optional<tcp::socket> target;  // on the connection's strand
  std::mutex crypto_mu;
  SessionCrypto crypto;
  async::Workers loops;                   // where a streaming target is read and sealed
  std::shared_ptr<SessionRecord> record;  // optional
  async::Sender<std::optional<WsMessage>> out;  // to the writer; nullopt: the last message is queued
  int frames_in = 0;

  // send seals `data` and queues it, under the lock, so messages leave in number order.
  bool send(ByteView data) {
    std::lock_guard g(crypto_mu);
    auto sealed = crypto.seal(data, protocol::to_byte(protocol::MessageType::Data));
    return sealed && out.try_send(WsMessage::binary(std::move(*sealed)));
  }
  std::optional<Plain> open(Bytes message) {
    std::lock_guard g(crypto_mu);
    return crypto.open(std::move(message));
  }
};

// next_data yields the next client data frame; nullopt once the client is gone.
asio::awaitable<std::optional<Plain>> next_data(WsStream& ws, RelayState& s, const SessionOptions& o) {
  for (;;) {
    auto m = co_await ws.read();
    if (!m || !*m || (*m)->kind == WsMessage::Kind::Close) co_return std::nullopt;
    if ((*m)->kind != WsMessage::Kind::Binary) continue;
    auto data = s.open(std::move((*m)->data));
    if (!data) continue;
    if (++s.frames_in == o.cut_after_frames) {
      ws.close_transport();  // mid-stream, without a close frame
      co_return std::nullopt;
    }
    co_return data;
  }
}

// drain reads the client's frames until it goes.
asio::awaitable<void> drain(WsStream& ws, RelayState& s, const SessionOptions& o) {
  for (;;) {
    auto more = co_await next_data(ws, s, o);
    if (!more) break;
  }
}

// stream_target reads a streaming target's bytes, on its own thread, and has
// them sealed on `sealer` until the target ends (or the connection's end
// shuts it down); it returns once the last is sealed.
asio::awaitable<void> stream_target(std::shared_ptr<RelayState> state, tcp::socket target,
                                    asio::any_io_executor sealer) {
  if (state->record) ++state->record->flows_sealed_apart;
  auto pipe = SealPipe::start(std::move(sealer), kTargetRead, new_chunk_buffer(kTargetRead),
                              [state](Chunk& chunk) -> asio::awaitable<bool> {
                                co_await state->out.wait_below(kOutQueue);
                                co_return state->send({chunk.buf.get(), chunk.n});
                              });
  for (;;) {
    auto buf = co_await pipe.buffer();
    if (!buf) break;
    auto [ec, n] = co_await target.async_read_some(asio::buffer(buf.get(), kTargetRead),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    Chunk chunk{std::move(buf), n};
    if (!co_await pipe.pass(std::move(chunk))) break;
  }
  co_await pipe.finish();
}

// target_to_client copies the target's bytes to the client and turns the
// target's end into a WebSocket close with `close_code` (0: without a code).
asio::awaitable<void> target_to_client(WsStream& ws, std::shared_ptr<RelayState> state, int close_code) {
  RelayState& s = *state;
  auto [out_tx, out_rx] = async::unbounded_channel<std::optional<WsMessage>>();
  s.out = out_tx;
  auto [writer_done_tx, writer_done] = async::oneshot<bool>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, write_batches(ws, std::move(out_rx)),
                 [d = std::move(writer_done_tx)](std::exception_ptr) mutable { d.send(true); });
  auto buf = new_chunk_buffer(kTargetRead);
  for (;;) {
    co_await s.out.wait_below(kOutQueue);
    auto [ec, n] = co_await s.target->async_read_some(asio::buffer(buf.get(), kTargetRead),
                                                      asio::as_tuple(asio::use_awaitable));
    if (ec || !s.send({buf.get(), n})) break;
    if (n < kTargetRead) continue;
    // The target streams: its reading moves to another thread, on a
    // duplicate watched there (writes to the target stay here).
    auto reading = other_loop(s.loops, ex);
    auto duplicate = async::duplicate_on(*s.target, reading);
    if (!duplicate) continue;
    auto sealer = other_loop(s.loops, ex, &reading);
    co_await asio::co_spawn(reading, stream_target(state, std::move(*duplicate), std::move(sealer)),
                            asio::use_awaitable);
    break;
  }
  // The close follows the last data message.
  s.out.try_send(std::nullopt);
  co_await writer_done.wait();
  std::optional<transport::CloseFrame> ended;
  if (close_code != 0) ended = transport::CloseFrame{static_cast<uint16_t>(close_code), ""};
  const WsMessage close = WsMessage::close_frame(std::move(ended));
  (void)co_await ws.write(close);
}

// connect_target connects the target the client named; the error says why not.
asio::awaitable<Result<void>> connect_target(tcp::socket& t, const protocol::TargetAddressFrame& target,
                                             const SessionOptions& options) {
  auto ep = resolve_target(target.host, target.port, options);
  if (!ep) co_return std::move(ep).error();
  auto [ec] = co_await t.async_connect(*ep, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error(ec.message());
  boost::system::error_code ignored;
  t.set_option(tcp::no_delay(true), ignored);
  co_return Result<void>{};
}

asio::awaitable<void> run_relay(WsStream& ws, std::shared_ptr<RelayState> state, const SessionOptions& options) {
  auto ex = co_await asio::this_coro::executor;
  if (options.record) ++options.record->sessions;
  RelayState& s = *state;
  s.target.emplace(ex);

  auto first = co_await next_data(ws, s, options);
  if (!first) co_return;
  auto target = protocol::TargetAddressFrame::decode(first->view());
  if (!target) {
    LOG_DEBUG(kTarget, "relay: bad target frame: {}", target.error().message());
    const WsMessage close = WsMessage::close_frame(transport::CloseFrame{1002, "bad target"});
    (void)co_await ws.write(close);
    co_return;
  }
  if (options.record) options.record->add_target(fmt::format("{}:{}", target->host, target->port));
  if (auto connected = co_await connect_target(*s.target, *target, options); !connected) {
    LOG_DEBUG(kTarget, "relay: target {}:{} refused: {}", target->host, target->port, connected.error().message());
    const WsMessage close = WsMessage::close_frame(transport::CloseFrame{1011, "target unreachable"});
    (void)co_await ws.write(close);
    co_await drain(ws, s, options);
    co_return;
  }

  auto [done_tx, done_rx] = async::oneshot<bool>();
  asio::co_spawn(ex, target_to_client(ws, state, options.relay_close_code),
                 [done = std::move(done_tx)](std::exception_ptr) mutable { done.send(true); });
  while (auto data = co_await next_data(ws, s, options)) {
    auto [ec, n] = co_await asio::async_write(*s.target, asio::buffer(data->buf.data() + data->off, data->len),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (options.record) options.record->bytes_to_targets += static_cast<int64_t>(n);
  }
  // The client has gone: so does the target, and with it the other direction
  // (a shutdown reaches the reader of a duplicate too).
  boost::system::error_code ignored;
  s.target->shutdown(tcp::socket::shutdown_both, ignored);
  s.target->close(ignored);
  co_await done_rx.wait();
}

}  // namespace

asio::awaitable<void> serve_relay_session(WsStream& ws, crypto::RatchetResponder session,
                                          const SessionOptions& options, async::Workers loops) {
  return run_relay(
      ws, std::make_shared<RelayState>(SessionCrypto(std::move(session), options), std::move(loops), options.record),
      options);
}

}  // namespace kavlo::test_server
