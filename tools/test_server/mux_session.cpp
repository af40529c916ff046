// The multiplexed session: the dispatcher that reads (TLS, WebSocket),
// decrypts and routes frames, the writer and every flow's target sockets
// share the connection's thread, so a short flow's steps never wait for
// another thread to wake. A flow that streams reads its target on a second
// thread and seals on a third, so the reads, the ratchet and TLS work side by
// side on bulk. The ratchet lock is held for one frame and the queueing of
// its message.

#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/async/channel.hpp"
#include "core/async/oneshot.hpp"
#include "core/async/relocatable.hpp"
#include "core/log.hpp"
#include "core/protocol/control_message.hpp"
#include "core/protocol/mux_frame.hpp"
#include "core/protocol/wire.hpp"
#include "seal_pipe.hpp"
#include "session_crypto.hpp"
#include "sessions.hpp"

namespace kavlo::test_server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using protocol::ControlMessage;
using transport::WsMessage;
using transport::WsStream;

namespace {

constexpr const char* kTarget = "kavlo::test_server";
constexpr size_t kOutQueue = 64;         // messages a flow lets wait for the writer
constexpr size_t kFlowQueue = 256;       // chunks waiting for one target
constexpr size_t kTargetRead = protocol::kMaxFramePayload - protocol::kMuxHeaderSize;

struct Flow {
  Flow(uint32_t id, asio::any_io_executor strand) : id(id), strand(strand), target(strand), waiting(target) {}
  const uint32_t id;
  asio::any_io_executor strand;  // on the connection's thread, or its reading one while it streams
  tcp::socket target;
  async::WaitingSocket waiting;  // the target, watched from the reading thread while the flow is there
  std::atomic<bool> confirmed{false};
  std::atomic<bool> client_closed{false};

  void close() {
    waiting.close();  // first: closing the target would leave the duplicate's registration behind
    boost::system::error_code ignored;
    target.close(ignored);
  }
};

struct MuxConn : std::enable_shared_from_this<MuxConn> {
  MuxConn(crypto::RatchetResponder s, SessionOptions o, asio::any_io_executor strand, async::Workers loops)
      : options(std::move(o)), crypto(std::move(s), options), strand(std::move(strand)), loops(std::move(loops)) {}

  SessionOptions options;
  std::mutex crypto_mu;
  SessionCrypto crypto;
  asio::any_io_executor strand;  // the connection's: flows run here
  async::Workers loops;          // where a flow reads and seals while it streams
  async::Sender<std::optional<WsMessage>> out;  // to the writer; nullopt stops it

  struct Entry {
    std::shared_ptr<Flow> flow;
    async::Sender<Plain> to_target;
  };
  std::mutex flows_mu;
  std::unordered_map<uint32_t, Entry> flows;

  // send seals `data` and queues it, under the lock, so messages leave in number order.
  bool send(ByteView data, protocol::MessageType type) {
    std::lock_guard g(crypto_mu);
    auto sealed = crypto.seal(data, protocol::to_byte(type));
    return sealed && out.try_send(WsMessage::binary(std::move(*sealed)));
  }
  // inject sends the test's out-of-turn messages, in order, like any other.
  void inject() {
    std::lock_guard g(crypto_mu);
    for (const auto& i : options.inject) {
      std::optional<Bytes> sealed;
      switch (i.kind) {
        case Injected::Kind::Padded: sealed = crypto.seal(i.bytes, i.type); break;
        case Injected::Kind::Unpadded: sealed = crypto.seal_unpadded(i.bytes, i.type); break;
        case Injected::Kind::Raw: sealed = i.bytes; break;
        case Injected::Kind::Text: out.try_send(WsMessage::text(as_chars(i.bytes))); continue;
      }
      if (sealed) out.try_send(WsMessage::binary(std::move(*sealed)));
    }
  }
  void send_control(const ControlMessage& m) {
    auto payload = m.serialize();
    auto frame = protocol::encode_mux_frame(protocol::kControlFlow, *payload);
    send(*frame, protocol::MessageType::Control);
  }
  void remove(uint32_t id) {
    std::optional<Entry> gone;
    std::lock_guard g(flows_mu);
    if (auto it = flows.find(id); it != flows.end()) {
      gone = std::move(it->second);
      flows.erase(it);
    }
  }
};

constexpr size_t kChunkSize = protocol::kMuxHeaderSize + kTargetRead;

// start_sealing moves a flow's seals to a thread of their own, neither the
// connection's nor the one reading the flow.
SealPipe start_sealing(const std::shared_ptr<MuxConn>& c, const std::shared_ptr<Flow>& f, ChunkBuffer spare) {
  if (c->options.record) ++c->options.record->flows_sealed_apart;
  const auto reading = async::relocatable_loop(f->strand);
  auto loop = other_loop(c->loops, c->strand, reading ? &reading->spare_loop() : nullptr);
  return SealPipe::start(std::move(loop), kChunkSize, std::move(spare),
                         [c, f](Chunk& chunk) -> asio::awaitable<bool> {
                           if (f->client_closed) co_return false;
                           if (chunk.last) {
                             c->send_control(ControlMessage(protocol::control::CloseFlow{f->id}));
                             co_return false;
                           }
                           co_await c->out.wait_below(kOutQueue);
                           if (f->client_closed) co_return false;  // closed while the writer was behind
                           co_return c->send(ByteView{chunk.buf.get(), protocol::kMuxHeaderSize + chunk.n},
                                             protocol::MessageType::Data);
                         });
}

// end_waits tells whether the peer's end of stream is there, unread.
bool end_waits(tcp::socket& s) {
  char b;
  return ::recv(s.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

asio::awaitable<void> target_reader(std::shared_ptr<MuxConn> c, std::shared_ptr<Flow> f) {
  auto buf = new_chunk_buffer(kChunkSize);
  std::optional<SealPipe> pipe;  // once the flow streams
  for (;;) {
    if (pipe) {
      buf = co_await pipe->buffer();
      if (!buf) co_return;  // the sealing ended: the connection is going
    } else {
      co_await c->out.wait_below(kOutQueue);
    }
    const auto wait = f->waiting.wait();
    auto [ec, n] = co_await wait.socket().async_read_some(asio::buffer(buf.get() + protocol::kMuxHeaderSize, kTargetRead),
                                                      asio::as_tuple(asio::use_awaitable));
    if (f->client_closed) co_return;
    if (ec) break;
    // A flow that streams moves to its reading thread, and its sealing to
    // another, while this connection's thread does the TLS work.
    async::note_traffic(f->strand, n);
    // The frame header goes in front of the data, which was read in place.
    const auto header = protocol::mux_frame_header(f->id, n);
    if (!header) break;  // never: a read is shorter than a frame holds
    std::memcpy(buf.get(), header->data(), header->size());
    if (pipe) {
      Chunk chunk{std::move(buf), n};
      if (!co_await pipe->pass(std::move(chunk))) co_return;
      continue;
    }
    if (!c->send(ByteView{buf.get(), protocol::kMuxHeaderSize + n}, protocol::MessageType::Data)) co_return;
    // A short reply is mostly followed at once by the target's end: found
    // there already, the end leaves with the reply's last bytes in one write.
    if (n < kTargetRead && end_waits(f->target)) break;
    if (const auto loop = async::relocatable_loop(f->strand); loop && loop->on_spare())
      pipe = start_sealing(c, f, std::move(buf));
  }
  // The target is done sending; the flow stays open for the client's data.
  if (pipe) {
    Chunk end{nullptr, 0, true};
    (void)co_await pipe->pass(std::move(end));
    co_return;
  }
  c->send_control(ControlMessage(protocol::control::CloseFlow{f->id}));
}

// run_flow connects the target, answers the client, then writes the flow's
// chunks to the target until the client closes the flow.
asio::awaitable<void> run_flow(std::shared_ptr<MuxConn> c, std::shared_ptr<Flow> f, std::string host, uint16_t port,
                               async::Receiver<Plain> chunks) {
  auto ep = resolve_target(host, port, c->options);
  boost::system::error_code ec;
  if (ep) std::tie(ec) = co_await f->target.async_connect(*ep, asio::as_tuple(asio::use_awaitable));
  if (ep && !ec) {
    boost::system::error_code ignored;
    f->target.set_option(tcp::no_delay(true), ignored);
  }
  if (!ep || ec) {
    std::string why = ep ? ec.message() : ep.error().message();
    LOG_DEBUG(kTarget, "mux: flow {} to {}:{} refused: {}", f->id, host, port, why);
    c->remove(f->id);
    c->send_control(ControlMessage(protocol::control::FlowFailed{f->id, why}));
    co_return;
  }
  if (!c->options.withhold_flow_created) {
    f->confirmed = true;
    c->send_control(ControlMessage(protocol::control::FlowCreated{f->id, std::nullopt}));
    if (f->id == 1) c->inject();
  }
  asio::co_spawn(f->strand, target_reader(c, f), asio::detached);
  // The client's data goes on to the target inside the dispatch that reads
  // it: the flow's strand runs on the connection's, so this happens inside
  // the dispatch's step, where it holds no lock.
  chunks.wake_in_place(true);
  while (auto chunk = co_await chunks.recv()) {
    auto [wec, n] = co_await asio::async_write(f->target, asio::buffer(chunk->buf.data() + chunk->off, chunk->len),
                                               asio::as_tuple(asio::use_awaitable));
    if (wec) break;
    if (c->options.record) c->options.record->bytes_to_targets += static_cast<int64_t>(n);
  }
  // Everything the client sent before its CloseFlow has reached the target.
  f->close();
}

// dispatch reads, decrypts and routes the client's messages until the client
// is gone, on the connection's thread: no hand-over between reading a
// message and acting on it.
asio::awaitable<void> dispatch(std::shared_ptr<MuxConn> c, WsStream& ws) {
  SessionRecord* rec = c->options.record.get();
  std::set<uint32_t> closed;  // flows the client closed, kept only for a record: it grows with every flow
  int frames_in = 0;
  for (;;) {
    auto m = co_await ws.read();
    if (!m || !*m || (*m)->kind == WsMessage::Kind::Close) break;
    if ((*m)->kind != WsMessage::Kind::Binary) continue;
    std::optional<Plain> data;
    {
      std::lock_guard g(c->crypto_mu);
      data = c->crypto.open(std::move((*m)->data));
    }
    if (!data) continue;
    auto frame = protocol::read_mux_frame(data->view());
    if (!frame) continue;
    const uint32_t id = frame->flow_id;
    const ByteView payload = frame->payload;
    if (id != protocol::kControlFlow) {
      if (++frames_in == c->options.cut_after_frames) {
        ws.close_transport();  // mid-transfer, no close frame
        break;
      }
      if (frames_in == c->options.stop_reading_after_frames) {
        // A hung server: the connection stays open until the server stops.
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
        co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
        break;
      }
      async::Sender<Plain> to;
      {
        std::lock_guard g(c->flows_mu);
        if (auto it = c->flows.find(id); it != c->flows.end()) {
          to = it->second.to_target;
          if (rec && !it->second.flow->confirmed) ++rec->data_before_created;
        } else if (rec && closed.count(id)) {
          ++rec->data_after_close;
        }
      }
      // The payload moves on in its decrypted buffer.
      const size_t off = static_cast<size_t>(payload.data() - data->buf.data());
      Plain chunk{std::move(data->buf), off, payload.size()};
      (void)co_await to.send(std::move(chunk));
      continue;
    }
    auto cm = ControlMessage::deserialize(payload);
    if (!cm) continue;
    if (auto* create = cm->get<ControlMessage::CreateFlow>()) {
      if (rec) rec->add_target(fmt::format("{}:{}", create->host, create->port));
      auto strand = async::relocatable_strand(c->strand, {other_loop(c->loops, c->strand), c->options.flow_relocation});
      auto flow = std::make_shared<Flow>(create->flow_id, std::move(strand));
      auto [to, chunks] = async::bounded_channel<Plain>(kFlowQueue);
      {
        std::lock_guard g(c->flows_mu);
        c->flows.insert_or_assign(create->flow_id, MuxConn::Entry{flow, std::move(to)});
      }
      asio::co_spawn(flow->strand, run_flow(c, flow, create->host, create->port, std::move(chunks)),
                     asio::detached);
    } else if (auto* close = cm->get<ControlMessage::CloseFlow>()) {
      if (rec) {
        ++rec->close_flows;
        closed.insert(close->flow_id);
      }
      std::optional<MuxConn::Entry> gone;
      {
        std::lock_guard g(c->flows_mu);
        if (auto it = c->flows.find(close->flow_id); it != c->flows.end()) {
          gone = std::move(it->second);
          c->flows.erase(it);
        }
      }
      if (gone) gone->flow->client_closed = true;  // its writer drains the queue, then closes the target
    }
  }
  // The client is gone: every flow ends with it.
  std::unordered_map<uint32_t, MuxConn::Entry> all;
  {
    std::lock_guard g(c->flows_mu);
    all.swap(c->flows);
  }
  for (auto& [id, e] : all) {
    e.flow->client_closed = true;
    asio::post(e.flow->strand, [f = e.flow] { f->close(); });
  }
}

}  // namespace

asio::awaitable<void> serve_mux_session(WsStream& ws, crypto::RatchetResponder session,
                                        const SessionOptions& options, async::Workers loops) {
  auto ws_strand = co_await asio::this_coro::executor;
  if (options.record) ++options.record->sessions;
  auto c = std::make_shared<MuxConn>(std::move(session), options, ws_strand, std::move(loops));
  auto [out_tx, out_rx] = async::unbounded_channel<std::optional<WsMessage>>();
  c->out = out_tx;

  auto [writer_done_tx, writer_done] = async::oneshot<bool>();
  asio::co_spawn(ws_strand, write_batches(ws, std::move(out_rx)),
                 [d = std::move(writer_done_tx)](std::exception_ptr) mutable { d.send(true); });
  co_await dispatch(c, ws);
  out_tx.try_send(std::nullopt);
  co_await writer_done.wait();
}

}  // namespace kavlo::test_server
