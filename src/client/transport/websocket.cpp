#include "client/transport/websocket.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "client/transport/byte_buffer.hpp"
#include "client/transport/tls_boring.hpp"
#include "core/async/relocatable.hpp"
#include "core/base64.hpp"
#include "core/endpoint_text.hpp"
#include "core/log.hpp"
#include "core/parse_int.hpp"
#include "core/random_bytes.hpp"
#include "core/utf8.hpp"

namespace kavlo::transport {

namespace {

constexpr const char* kTarget = "kavlo::websocket";
constexpr uint8_t kCont = kWsCont, kText = kWsText, kBinary = kWsBinary, kClose = kWsClose, kPing = kWsPing,
                  kPong = kWsPong;
constexpr size_t kMaxUpgradeHeader = 16 * 1024;
constexpr size_t kReadAhead = 16 * 1024;          // bytes asked of TLS per read at least
constexpr size_t kKeepBuffer = 1u << 20;          // a frame buffer grown past this is not kept
// What one write gathers: queued messages share TLS records and system calls
// up to about this many bytes.
constexpr size_t kWriteBatch = 256 * 1024;
constexpr size_t kDirectPayload = 32 * 1024;  // payloads worth encrypting where they lie

}  // namespace

std::string WsMessage::debug() const {
  auto list = [](const Bytes& b) {
    std::string o = "[";
    for (size_t i = 0; i < b.size(); ++i) o += fmt::format("{}{}", i ? ", " : "", b[i]);
    return o + "]";
  };
  switch (kind) {
    case Kind::Text: {
      std::string o = "Text(\"";
      for (char c : as_chars(data)) {
        if (c == '"' || c == '\\') o += '\\';
        if (c == '\n') { o += "\\n"; continue; }
        o += c;
      }
      return o + "\")";
    }
    case Kind::Binary: return "Binary(" + list(data) + ")";
    case Kind::Ping: return "Ping(" + list(data) + ")";
    case Kind::Pong: return "Pong(" + list(data) + ")";
    case Kind::Close:
      if (!close) return "Close(None)";
      return fmt::format("Close(Some(CloseFrame {{ code: {}, reason: \"{}\" }}))", close->code, close->reason);
  }
  return "?";
}

// ---- WsStream ----

struct WsStream::Impl {
  Impl(TlsStream t, WsRole r, Bytes pending) : tls(std::move(t)), role(r) {
    rbuf.append(pending.data(), pending.size());
  }

  TlsStream tls;
  WsRole role;
  WsEvents* events = nullptr;
  ByteBuffer rbuf;    // received bytes not yet parsed
  size_t rpos = 0;
  ByteBuffer wbuf;    // frames being encoded, under frame_mu
  async::AsyncMutex frame_mu;  // whole frames at a time on the wire
  bool close_sent = false;
  bool close_received = false;
  bool ended = false;
  // A fragmented data message in progress; control frames may come between its fragments.
  Bytes message;
  int message_op = -1;

  // compact drops the parsed bytes before more are read: all of them once
  // none is left, else once they are many.
  void compact() {
    if (rpos > 0 && rpos == rbuf.size()) {
      rbuf.clear();
      rpos = 0;
    } else if (rpos > (1u << 20)) {
      rbuf.consume(rpos);
      rpos = 0;
    }
  }

  // need makes at least `n` unparsed bytes available; false at the end of the stream.
  asio::awaitable<Result<bool>> need(size_t n) {
    while (rbuf.size() - rpos < n) {
      compact();
      if (rbuf.size() == 0 && tls.idle()) {
        // Nothing left to parse: a quiet connection waits without its buffer.
        rbuf.release();
        co_await tls.wait_readable();
      }
      size_t old = rbuf.size();
      size_t want = std::max<size_t>(kReadAhead, n - (old - rpos));
      uint8_t* room = rbuf.grow(want);
      auto r = co_await tls.read_some({room, want});
      if (!r) {
        rbuf.shrink_to(old);
        co_return std::move(r).error();
      }
      rbuf.shrink_to(old + *r);
      if (*r == 0) co_return false;
    }
    co_return true;
  }

  // encode_frame appends one whole frame to `wbuf`, masked when we are the
  // client. A large unmasked payload is encrypted from where it lies: only
  // what fills the record its header starts is copied (records stay full),
  // and `wbuf` goes to TLS ahead of the rest.
  Result<void> encode_frame(uint8_t opcode, ByteView payload) {
    uint8_t head[14];
    uint8_t key[4] = {0, 0, 0, 0};
    if (role == WsRole::Client) random_bytes(key);
    const size_t h = write_ws_frame_header(head, opcode, payload.size(), role == WsRole::Client ? key : nullptr);
    if (role == WsRole::Server && payload.size() >= kDirectPayload) {
      constexpr size_t kRecord = TlsStream::kRecordPayload;
      wbuf.append(head, h);
      const size_t fill = std::min(payload.size(), (kRecord - wbuf.size() % kRecord) % kRecord);
      wbuf.append(payload.data(), fill);
      if (auto r = tls.write_later({wbuf.data(), wbuf.size()}); !r) return r;
      wbuf.clear();
      return tls.write_later(payload.subspan(fill));
    }
    wbuf.reserve(wbuf.size() + h + payload.size());
    wbuf.append(head, h);
    if (payload.empty()) return Result<void>{};
    uint8_t* p = wbuf.grow(payload.size());
    std::memcpy(p, payload.data(), payload.size());
    if (role == WsRole::Client) mask_ws_payload(p, payload.size(), key);
    return Result<void>{};
  }

  // encode_message appends the frame of `m` (under frame_mu); after a Close nothing more can go.
  Result<void> encode_message(const WsMessage& m) {
    if (close_sent) return Error("Trying to work with closed connection");
    switch (m.kind) {
      case WsMessage::Kind::Text: return encode_frame(kText, m.data);
      case WsMessage::Kind::Binary: return encode_frame(kBinary, m.data);
      case WsMessage::Kind::Ping: return encode_frame(kPing, m.data);
      case WsMessage::Kind::Pong: return encode_frame(kPong, m.data);
      case WsMessage::Kind::Close: {
        Bytes p;
        if (m.close) {
          p.push_back(static_cast<uint8_t>(m.close->code >> 8));
          p.push_back(static_cast<uint8_t>(m.close->code));
          p.insert(p.end(), m.close->reason.begin(), m.close->reason.end());
        }
        close_sent = true;
        return encode_frame(kClose, p);
      }
    }
    return Result<void>{};
  }

  // send_frames hands the encoded frames to TLS: sent now (with whatever was
  // held back before them) when `now` or when enough has gathered, else held
  // back as records. A buffer grown past the usual batch is given back, and
  // one grown by a burst once the writes turn small.
  asio::awaitable<Result<void>> send_frames(bool now) {
    Result<void> r;
    const ByteView frames(wbuf.data(), wbuf.size());
    if (frames.empty() && now) {
      r = co_await tls.flush();  // what a large frame left held back
    } else if (now || frames.size() + tls.pending() >= kWriteBatch) {
      r = co_await tls.write_all(frames);
    } else {
      r = tls.write_later(frames);
    }
    const bool small = frames.size() < TlsStream::kQuietWrite;
    wbuf.clear();
    if (wbuf.capacity() > (small ? TlsStream::kQuietRoom : kKeepBuffer)) wbuf = ByteBuffer();
    co_return r;
  }

  // write_messages sends `ms` in order, as consecutive frames through as few
  // TLS records and system calls as their size allows. A message refused
  // (after a Close) fails the call once those before it are out.
  asio::awaitable<Result<void>> write_messages(std::span<const WsMessage> ms, bool now) {
    auto guard = frame_mu.try_lock();
    if (!guard.owns_lock()) guard = co_await frame_mu.lock();
    std::optional<Error> refused;
    for (const WsMessage& m : ms) {
      if (auto e = encode_message(m); !e) {
        refused = std::move(e).error();
        break;
      }
    }
    auto sent = co_await send_frames(now);
    if (!sent) co_return std::move(sent).error();
    if (refused) co_return std::move(*refused);
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> write_frame(uint8_t opcode, ByteView payload) {
    auto guard = frame_mu.try_lock();
    if (!guard.owns_lock()) guard = co_await frame_mu.lock();
    if (close_sent) co_return Error("Trying to work with closed connection");
    if (opcode == kClose) close_sent = true;
    if (auto e = encode_frame(opcode, payload); !e) co_return e;
    auto sent = co_await send_frames(true);
    co_return sent;
  }

  std::optional<WsMessage> try_read_message() {
    if (ended || close_received || message_op >= 0) return std::nullopt;
    for (;;) {
      const ByteView at(rbuf.data() + rpos, rbuf.size() - rpos);
      WsHeaderRead hr = read_ws_frame_header(at, role);
      if (hr.error) return std::nullopt;  // read() reports it
      size_t whole = hr.need;
      if (hr.need == 0) {
        const WsFrameHeader& h = *hr.header;
        // Anything but a whole Binary message in one frame is read()'s to handle.
        if (h.opcode != kBinary || !h.fin || h.length > kMaxWsMessage) return std::nullopt;
        whole = h.size + static_cast<size_t>(h.length);
        if (at.size() >= whole) {
          uint8_t* p = rbuf.data() + rpos + h.size;
          const size_t len = static_cast<size_t>(h.length);
          if (h.masked) mask_ws_payload(p, len, h.key);
          rpos += whole;
          return WsMessage::binary(Bytes(p, p + len));
        }
      }
      // Take more of what TLS holds already, never waiting for the socket.
      compact();
      const size_t old = rbuf.size();
      const size_t want = std::max<size_t>(kReadAhead, whole - (old - rpos));
      uint8_t* room = rbuf.grow(want);
      const size_t got = tls.try_read_some({room, want});
      rbuf.shrink_to(old + got);
      if (got == 0) return std::nullopt;
    }
  }

  asio::awaitable<Result<std::optional<WsMessage>>> read_message() {
    if (ended) co_return std::optional<WsMessage>{};
    if (close_received) {
      // After the peer's Close only the end of the stream is left to see.
      for (;;) {
        rpos = rbuf.size();
        auto more = co_await need(1);
        if (!more || !*more) {
          ended = true;
          co_return std::optional<WsMessage>{};
        }
      }
    }
    for (;;) {
      WsHeaderRead hr = read_ws_frame_header(ByteView(rbuf.data() + rpos, rbuf.size() - rpos), role);
      while (hr.need > 0) {
        auto have = co_await need(hr.need);
        if (!have) co_return std::move(have).error();
        if (!*have) co_return Error("Connection reset without closing handshake");
        hr = read_ws_frame_header(ByteView(rbuf.data() + rpos, rbuf.size() - rpos), role);
      }
      if (hr.error) co_return std::move(*hr.error);
      const WsFrameHeader& h = *hr.header;
      const bool fin = h.fin;
      const uint8_t op = h.opcode;
      const bool control = h.control();
      const size_t hdr = h.size;
      const uint64_t len = h.length;
      if (!control) {
        if (op == kCont && message_op < 0) co_return Error("Continuation frame without a message");
        if (op != kCont && message_op >= 0) co_return Error("Expected a continuation frame");
        if (sum_exceeds(message.size(), len, kMaxWsMessage))
          co_return Error(fmt::format("Message too large: {} > {}", message.size() + len, kMaxWsMessage));
      }
      auto have = co_await need(hdr + len);
      if (!have) co_return std::move(have).error();
      if (!*have) co_return Error("Connection reset without closing handshake");
      uint8_t* p = rbuf.data() + rpos + hdr;
      if (h.masked) mask_ws_payload(p, len, h.key);
      rpos += hdr + len;

      if (!control) {
        Bytes whole;
        int whole_op = op;
        if (op != kCont && fin) {
          whole.assign(p, p + len);  // a message in one frame: its bytes are copied out once
        } else {
          if (op != kCont) message_op = op;
          message.insert(message.end(), p, p + len);
          if (!fin) continue;
          whole = std::exchange(message, Bytes{});
          whole_op = std::exchange(message_op, -1);
        }
        if (whole_op == kText) {
          if (!valid_utf8(as_chars(whole))) co_return Error("Invalid UTF-8 in text message");
          co_return WsMessage{WsMessage::Kind::Text, std::move(whole), std::nullopt};
        }
        co_return WsMessage::binary(std::move(whole));
      }

      Bytes payload(p, p + len);
      if (op == kPing) {
        // A failed answer is not a read error: what was received is still handed
        // on, and the broken connection shows at the next read or write.
        if (!close_sent) (void)co_await write_frame(kPong, payload);
        co_return WsMessage::ping(std::move(payload));
      }
      if (op == kPong) co_return WsMessage::pong(std::move(payload));
      // Close: check it, answer it, hand it on.
      auto checked = read_close_payload(payload);
      if (!checked) co_return std::move(checked).error();
      std::optional<CloseFrame> cf = std::move(*checked);
      close_received = true;
      if (!close_sent) {
        Bytes reply;
        if (cf) {
          reply.push_back(static_cast<uint8_t>(cf->code >> 8));
          reply.push_back(static_cast<uint8_t>(cf->code));
        }
        (void)co_await write_frame(kClose, reply);  // the peer may already be gone
      }
      if (role == WsRole::Server) tls.close();  // the server ends TCP after the close handshake
      co_return WsMessage::close_frame(std::move(cf));
    }
  }
};

WsStream::WsStream(TlsStream tls, WsRole role, Bytes pending)
    : impl_(std::make_shared<Impl>(std::move(tls), role, std::move(pending))) {}
WsStream::WsStream(WsStream&&) noexcept = default;
WsStream& WsStream::operator=(WsStream&&) noexcept = default;
WsStream::~WsStream() = default;

WsEvents* WsStream::events() const { return impl_->events; }
void WsStream::set_events(WsEvents* events) { impl_->events = events; }

// The forwarders below return the inner operation itself: a coroutine of
// their own would add a frame and a resumption to every message.
asio::awaitable<Result<std::optional<WsMessage>>> WsStream::read() { return impl_->read_message(); }
std::optional<WsMessage> WsStream::try_read() { return impl_->try_read_message(); }

asio::awaitable<Result<void>> WsStream::write(const WsMessage& m) {
  const std::span<const WsMessage> one(&m, 1);
  auto r = co_await impl_->write_messages(one, true);
  co_return r;
}

asio::awaitable<Result<void>> WsStream::write_all(std::span<const WsMessage> messages) {
  return impl_->write_messages(messages, true);
}

asio::awaitable<Result<void>> WsStream::write_later(const WsMessage& m) {
  const std::span<const WsMessage> one(&m, 1);
  auto r = co_await impl_->write_messages(one, false);
  co_return r;
}

asio::awaitable<Result<void>> WsStream::flush() {
  auto guard = impl_->frame_mu.try_lock();
  if (!guard.owns_lock()) guard = co_await impl_->frame_mu.lock();
  auto r = co_await impl_->tls.flush();
  co_return r;
}

void WsStream::close_transport() { impl_->tls.close(); }
TlsStream& WsStream::tls() { return impl_->tls; }
size_t WsStream::write_room() const { return impl_->wbuf.capacity() + impl_->tls.write_room(); }
const tcp::socket::executor_type& WsStream::get_executor() { return impl_->tls.get_executor(); }

// ---- connect ----

namespace {

struct ParsedUrl {
  std::string host;  // as written, brackets included
  std::string target;
};

// parse_ws_url accepts wss://host:port/path and refuses anything that could
// bend the request line or headers.
Result<ParsedUrl> parse_ws_url(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Error("invalid character in URL");
  constexpr std::string_view scheme = "wss://";
  if (url.substr(0, scheme.size()) != scheme) return Error("URL scheme not supported");
  std::string_view rest = url.substr(scheme.size());
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (target.find('#') != std::string_view::npos) return Error("URL fragments are not allowed");
  if (authority.find('@') != std::string_view::npos) return Error("URL user info is not allowed");
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || (authority.front() == '[' && authority[colon - 1] != ']'))
    return Error("URL has no port");
  std::string_view host = authority.substr(0, colon), port = authority.substr(colon + 1);
  if (!parse_port(port))
    return Error("invalid port number");
  if (host.empty() || host == "[]") return Error("empty host");
  ParsedUrl out{std::string(host), target.empty() ? "/" : std::string(target)};
  if (out.target.front() == '?') out.target.insert(out.target.begin(), '/');
  return out;
}

asio::awaitable<Result<Bytes>> client_upgrade(TlsStream& tls, const std::string& request, const std::string& key) {
  if (auto w = co_await tls.write_all(as_bytes(request)); !w) co_return std::move(w).error();
  Bytes buf;
  size_t header_end = std::string::npos;
  while (header_end == std::string::npos) {
    if (buf.size() > kMaxUpgradeHeader) co_return Error("HTTP response header too large");
    uint8_t chunk[4096];
    auto n = co_await tls.read_some(chunk);
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return Error("Connection closed during WebSocket upgrade");
    buf.insert(buf.end(), chunk, chunk + *n);
    std::string_view sv = as_chars(buf);
    header_end = sv.find("\r\n\r\n");
  }
  std::string_view head = as_chars(buf).substr(0, header_end);
  Bytes leftover(buf.begin() + static_cast<std::ptrdiff_t>(header_end + 4), buf.end());
  if (auto checked = check_upgrade_response(head, key); !checked) co_return std::move(checked).error();
  co_return leftover;
}

}  // namespace

asio::awaitable<Result<WsStream>> connect_tls_websocket(std::string host, uint16_t port, std::string path,
                                                        std::optional<std::string> sni_name,
                                                        TlsFingerprint fingerprint, WsEvents* events) {
  auto connect_failed = [events] {
    if (events) events->connect_failed();
  };
  auto tls = co_await connect_tls(host, port, sni_name, fingerprint);
  if (!tls) {
    connect_failed();
    co_return std::move(tls).error();
  }

  std::string url = fmt::format("wss://{}{}", endpoint_text(host, port), path);
  auto parsed = parse_ws_url(url);
  if (!parsed) {
    connect_failed();
    co_return std::move(parsed).error().context("Failed to create WebSocket request");
  }
  uint8_t raw_key[16];
  RAND_bytes(raw_key, sizeof raw_key);
  std::string key = base64_encode({raw_key, sizeof raw_key});
  std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}:{}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {}\r\n\r\n",
      parsed->target, parsed->host, port, key);

  auto leftover = co_await client_upgrade(*tls, request, key);
  if (!leftover) {
    tls->close();
    connect_failed();
    co_return std::move(leftover).error().context("WebSocket upgrade failed");
  }
  WsStream ws(std::move(*tls), WsRole::Client, std::move(*leftover));
  ws.set_events(events);
  co_return ws;
}

// ---- the connection tasks ----

namespace {

class Pinger;

// Conn is one open server connection; it counts among the active ones for as long as its tasks hold it.
struct Conn {
  explicit Conn(WsStream s) : ws(std::move(s)), events(ws.events() ? ws.events() : &nobody) { events->opened(); }
  ~Conn() { events->closed(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  static inline WsEvents nobody;
  WsStream ws;
  WsEvents* events;
  std::atomic<bool> owner_gone{false};
  std::weak_ptr<Pinger> pinger;  // stopped when the writer ends
};

}  // namespace

namespace detail {
// WsOwner lives as long as any WsSender or the WsReceiver of one connection;
// its end tells the writer that nobody will use the connection again.
struct WsOwner {
  WsOwner(async::Sender<std::optional<WsMessage>> tx, asio::any_io_executor ex, std::weak_ptr<Conn> conn)
      : tx(std::move(tx)), ex(std::move(ex)), conn(std::move(conn)) {}
  ~WsOwner() { tx.try_send(std::nullopt); }
  async::Sender<std::optional<WsMessage>> tx;
  asio::any_io_executor ex;  // the connection's, where it is ended
  std::weak_ptr<Conn> conn;
};
}  // namespace detail

Result<void> WsSender::send(WsMessage m) const {
  if (!tx_.try_send(std::optional<WsMessage>(std::move(m)))) return Error("WebSocket sender closed");
  return Result<void>{};
}

bool WsSender::is_closed() const { return tx_.is_closed(); }

size_t WsSender::queued() const { return tx_.queued(); }

void WsSender::abort() const {
  if (!owner_) return;
  asio::post(owner_->ex, [weak = owner_->conn] {
    if (auto c = weak.lock()) {
      c->owner_gone = true;  // what fails now was meant to
      c->ws.close_transport();
    }
  });
}

asio::awaitable<void> WsSender::wait_queue_below(size_t high, size_t low) const {
  return tx_.wait_below(high, low);
}

Result<void> ws_sender_send(const WsSender& sender, WsMessage m) { return sender.send(std::move(m)); }

asio::awaitable<std::optional<WsMessage>> WsReceiver::recv() { return rx_.recv(); }

std::optional<WsMessage> WsReceiver::try_recv() { return rx_.try_recv(); }

namespace {

// Traffic counts the protocol's own messages, Text and Binary, and their
// payload bytes; pings, pongs and closes keep the connection and carry nothing.
bool is_data(const WsMessage& m) { return m.kind == WsMessage::Kind::Binary || m.kind == WsMessage::Kind::Text; }

// Pinger is the connection's ping task: a timer and its handler rather than a
// coroutine, so a quiet connection holds no task frame for it.
class Pinger : public std::enable_shared_from_this<Pinger> {
 public:
  Pinger(const asio::any_io_executor& ex, async::Sender<std::optional<WsMessage>> tx)
      : timer_(ex), tx_(std::move(tx)), due_(std::chrono::steady_clock::now()) {}

  // start waits for the first tick after the one due at once, which sends nothing.
  static std::shared_ptr<Pinger> start(const asio::any_io_executor& ex, async::Sender<std::optional<WsMessage>> tx) {
    auto p = std::make_shared<Pinger>(ex, std::move(tx));
    p->arm();
    return p;
  }

  // stop ends the task now rather than at its next tick: once the writer has
  // ended, waiting would only hold the connection's queue and timer for up to
  // an interval after its client left. Call it from the connection's executor.
  void stop() { timer_.cancel(); }

 private:
  // Missed ticks are caught up: each is due one interval after the last.
  void arm() {
    due_ += kWsPingInterval;
    timer_.expires_at(due_);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) { self->tick(ec); });
  }
  // Stopped (the writer has ended) or refused: nothing would take a ping.
  void tick(boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted || !tx_.try_send(WsMessage::ping())) {
      LOG_DEBUG(kTarget, "Ping sender closed, stopping ping task");
      LOG_INFO(kTarget, "WebSocket ping task ending");
      return;
    }
    LOG_TRACE(kTarget, "WebSocket ping sent");
    arm();
  }

  asio::steady_timer timer_;
  async::Sender<std::optional<WsMessage>> tx_;
  std::chrono::steady_clock::time_point due_;
};

// The writer takes every message already queued (up to about kWriteBatch
// bytes) and writes them together: a burst of small messages shares TLS
// records and one system call instead of one each. Order and bytes per
// message are as if they went one by one. An idle writer is woken inside
// the next send, which then leaves without a turn of the loop; one in a
// burst is woken by that turn (async::BurstWake). Its senders may hold locks
// of their own: the writer takes none of them.
asio::awaitable<void> websocket_writer_task(std::shared_ptr<Conn> conn,
                                            async::Receiver<std::optional<WsMessage>> rx) {
  std::vector<WsMessage> batch;
  async::BurstWake burst(rx);
  for (;;) {
    burst.waiting();
    auto item = co_await rx.recv();
    if (!item) break;  // every sending end is gone
    bool owner_gone = !*item;
    if (!owner_gone) {
      uint64_t data_messages = 0, data_bytes = 0;
      auto count = [&](const WsMessage& m) {
        if (!is_data(m)) return;
        ++data_messages;
        data_bytes += m.data.size();
      };
      size_t bytes = (*item)->data.size();
      count(**item);
      batch.push_back(std::move(**item));
      while (bytes < kWriteBatch) {
        auto more = rx.try_recv();
        if (!more) break;
        if (!*more) {
          owner_gone = true;
          break;
        }
        bytes += (*more)->data.size();
        count(**more);
        batch.push_back(std::move(**more));
      }
      burst.took(batch.size());
      const auto started = std::chrono::steady_clock::now();
      auto w = co_await conn->ws.write_all(batch);
      batch.clear();
      async::note_traffic(conn->ws.get_executor(), bytes);
      if (!w) {
        if (!conn->owner_gone) {  // not ended on purpose
          conn->events->send_failed();
          LOG_ERROR(kTarget, "WebSocket send error: {}", w.error().message());
        }
        break;
      }
      // One send of the batch: what the write took, and the messages it carried.
      conn->events->sent(data_messages, data_bytes, started);
    }
    if (owner_gone) {
      // The owner is gone and everything it queued has been written: end the connection.
      conn->owner_gone = true;
      conn->ws.close_transport();
      break;
    }
  }
  LOG_INFO(kTarget, "WebSocket writer task ending");
  if (auto p = std::exchange(conn->pinger, {}).lock()) p->stop();  // its memory goes with it
}

asio::awaitable<void> websocket_reader_task(std::shared_ptr<Conn> conn, async::Sender<WsMessage> tx) {
  for (;;) {
    // While the consumer lags, what the server sends waits in TCP, not here.
    co_await tx.wait_bytes_below(kWsReceiveQueueHigh, kWsReceiveQueueLow);
    auto r = co_await conn->ws.read();
    if (!r) {
      if (!conn->owner_gone) {
        conn->events->receive_failed();
        LOG_ERROR(kTarget, "WebSocket receive error: {}, closing connection", r.error().message());
      }
      break;
    }
    if (!*r) break;  // the stream ended after the server's close
    async::note_traffic(conn->ws.get_executor(), (*r)->data.size());
    if (is_data(**r)) conn->events->received((*r)->data.size());
    if ((*r)->kind == WsMessage::Kind::Pong) LOG_TRACE(kTarget, "WebSocket pong received");
    if (!tx.try_send(std::move(**r))) {
      LOG_DEBUG(kTarget, "WebSocket reader: channel receiver dropped, exiting");
      break;
    }
  }
  LOG_INFO(kTarget, "WebSocket reader task ending");
}

}  // namespace

std::pair<WsSender, WsReceiver> spawn_websocket_tasks(WsStream ws, std::shared_ptr<async::ByteTally> received) {
  auto ex = ws.get_executor();
  auto conn = std::make_shared<Conn>(std::move(ws));
  auto [out_tx, out_rx] = async::unbounded_channel<std::optional<WsMessage>>();
  auto [in_tx, in_rx] = async::unbounded_channel<WsMessage>(std::move(received));
  asio::co_spawn(ex, websocket_writer_task(conn, std::move(out_rx)), asio::detached);
  conn->pinger = Pinger::start(ex, out_tx);
  asio::co_spawn(ex, websocket_reader_task(conn, std::move(in_tx)), asio::detached);

  auto owner = std::make_shared<detail::WsOwner>(out_tx, ex, conn);
  WsSender sender;
  sender.tx_ = std::move(out_tx);
  sender.owner_ = owner;
  WsReceiver receiver;
  receiver.rx_ = std::move(in_rx);
  receiver.owner_ = std::move(owner);
  return {std::move(sender), std::move(receiver)};
}

}  // namespace kavlo::transport
