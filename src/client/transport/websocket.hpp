#pragma once
// The WebSocket connection to the server: the upgrade over TLS, message
// framing, and the writer, ping and reader tasks that turn one connection
// into a pair of message queues.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "client/transport/tls_fingerprint.hpp"
#include "client/transport/tls_stream.hpp"
#include "client/transport/ws_frame.hpp"
#include "core/async/channel.hpp"
#include "core/bytes.hpp"
#include "core/error.hpp"

namespace kavlo::transport {

// The reader task reads no further while the messages it received and nobody
// took yet weigh this much, and goes on once they weigh less than the low
// mark: a consumer that stops taking them slows the server down through TCP
// instead of filling memory.
inline constexpr size_t kWsReceiveQueueHigh = 1u << 20;
inline constexpr size_t kWsReceiveQueueLow = 512u << 10;

// WsMessage is one WebSocket message; Text carries UTF-8 in `data`.
struct WsMessage {
  enum class Kind : uint8_t { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Binary;
  Bytes data;
  std::optional<CloseFrame> close;  // Close only; absent for a Close without a status code

  static WsMessage text(std::string_view s) { return {Kind::Text, to_bytes(s), std::nullopt}; }
  static WsMessage binary(Bytes b) { return {Kind::Binary, std::move(b), std::nullopt}; }
  static WsMessage ping(Bytes b = {}) { return {Kind::Ping, std::move(b), std::nullopt}; }
  static WsMessage pong(Bytes b = {}) { return {Kind::Pong, std::move(b), std::nullopt}; }
  static WsMessage close_frame(std::optional<CloseFrame> c) { return {Kind::Close, {}, std::move(c)}; }

  // debug renders the message for log and error texts, e.g. Text("hi"), Ping([]).
  std::string debug() const;
  bool operator==(const WsMessage&) const = default;
};

}  // namespace kavlo::transport

// A queued message weighs its payload.
template <>
struct kavlo::async::ChannelWeight<kavlo::transport::WsMessage> {
  static size_t of(const kavlo::transport::WsMessage& m) { return m.data.size(); }
};

namespace kavlo::transport {

// WsEvents hears what a connection does, for whoever keeps statistics. The
// calls come from the connection's tasks, on any thread; each does nothing
// unless overridden.
class WsEvents {
 public:
  virtual ~WsEvents() = default;
  virtual void connect_failed() {}
  virtual void opened() {}  // the connection tasks started
  virtual void closed() {}  // the connection tasks ended
  virtual void send_failed() {}
  virtual void receive_failed() {}
  // sent: one write of `messages` Text or Binary messages, `bytes` of payload, begun at `started`.
  virtual void sent(uint64_t messages, uint64_t bytes, std::chrono::steady_clock::time_point started) {
    (void)messages, (void)bytes, (void)started;
  }
  virtual void received(uint64_t bytes) { (void)bytes; }  // one Text or Binary message
};

// WsStream is one open WebSocket over TLS over TCP. One reader and one writer
// may run together (on the stream's strand); frames never interleave.
class WsStream {
 public:
  // WsStream takes a TLS stream after the upgrade; `pending` holds bytes read past the upgrade.
  WsStream(TlsStream tls, WsRole role, Bytes pending = {});
  WsStream(WsStream&&) noexcept;
  WsStream& operator=(WsStream&&) noexcept;
  ~WsStream();

  // read yields the next message; nullopt once the peer has closed and the
  // stream has ended. A peer Ping is answered with a Pong and a peer Close with a Close.
  asio::awaitable<Result<std::optional<WsMessage>>> read();
  // try_read yields the next message when it is a Binary message in one
  // frame that has already arrived whole; otherwise nullopt, without
  // waiting, and read() takes what comes next. A reader that drains the
  // stream this way hands on a burst of messages at once.
  std::optional<WsMessage> try_read();
  // write sends one message as one frame; after a Close went out nothing more can.
  asio::awaitable<Result<void>> write(const WsMessage& m);
  // write_all sends the messages in order, one frame each, sharing TLS
  // records and system calls; a message refused (after a Close) fails the
  // call once those before it are out.
  asio::awaitable<Result<void>> write_all(std::span<const WsMessage> messages);
  // write_later is write with the frame held back until a flush, a write, or
  // a read that has to wait for the socket (or until a batch has gathered).
  asio::awaitable<Result<void>> write_later(const WsMessage& m);
  // flush sends the frames held back.
  asio::awaitable<Result<void>> flush();
  // close_transport ends the TCP connection at once.
  void close_transport();

  TlsStream& tls();
  // write_room is the room the frame and TLS write buffers hold (tests).
  size_t write_room() const;
  const tcp::socket::executor_type& get_executor();
  // events: who hears about this connection (nullptr: nobody); the tasks of
  // spawn_websocket_tasks report to it.
  WsEvents* events() const;
  void set_events(WsEvents* events);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// connect_tls_websocket opens TCP, TLS and the WebSocket upgrade for
// wss://host:port path; a failure is told to `events`, which the stream keeps.
asio::awaitable<Result<WsStream>> connect_tls_websocket(std::string host, uint16_t port, std::string path,
                                                        std::optional<std::string> sni_name,
                                                        TlsFingerprint fingerprint, WsEvents* events = nullptr);

namespace detail {
struct WsOwner;
}

// WsSender queues messages for the connection's writer task; copies share the queue.
class WsSender {
 public:
  WsSender() = default;
  // send queues `m` without waiting; "WebSocket sender closed" once the writer has ended.
  Result<void> send(WsMessage m) const;
  // is_closed: the writer task has ended, so every send fails.
  bool is_closed() const;
  // queued is how many messages wait for the writer now.
  size_t queued() const;
  // wait_queue_below returns at once while fewer than `high` messages wait for
  // the writer, else once fewer than `low` do (or the writer has ended): how a
  // bulk sender keeps the unbounded queue short.
  asio::awaitable<void> wait_queue_below(size_t high, size_t low) const;
  // abort ends the connection now, dropping what is still queued: for a
  // server taken for dead, which may never read the rest (a sender waiting
  // for room then wakes and fails).
  void abort() const;

 private:
  friend std::pair<WsSender, class WsReceiver> spawn_websocket_tasks(WsStream ws,
                                                                    std::shared_ptr<async::ByteTally> received);
  async::Sender<std::optional<WsMessage>> tx_;  // nullopt: the owner is gone
  std::shared_ptr<detail::WsOwner> owner_;
};

Result<void> ws_sender_send(const WsSender& sender, WsMessage m);

// WsReceiver yields the connection's incoming messages, every kind, in order.
class WsReceiver {
 public:
  WsReceiver() = default;
  // recv yields the next message, or nullopt once the reader has ended and all were taken.
  asio::awaitable<std::optional<WsMessage>> recv();
  // try_recv takes the next message if one is already queued.
  std::optional<WsMessage> try_recv();
  // interrupt_recv ends the recv() waiting now (it yields nullopt); false
  // when none waits. Messages still queued stay.
  bool interrupt_recv() { return rx_.interrupt_recv(); }

 private:
  friend std::pair<WsSender, WsReceiver> spawn_websocket_tasks(WsStream ws,
                                                              std::shared_ptr<async::ByteTally> received);
  async::Receiver<WsMessage> rx_;
  std::shared_ptr<detail::WsOwner> owner_;
};

// spawn_websocket_tasks starts the writer, ping and reader tasks on the
// stream's strand and hands back the two queue ends. When the owner has dropped
// every WsSender and the WsReceiver, the writer sends what is still queued and
// then closes the TCP connection. The payloads received and not yet taken
// also count in `received` when given, while the reader runs.
std::pair<WsSender, WsReceiver> spawn_websocket_tasks(WsStream ws, std::shared_ptr<async::ByteTally> received = {});

// The ping period of the connection tasks.
inline constexpr std::chrono::seconds kWsPingInterval{10};

}  // namespace kavlo::transport
