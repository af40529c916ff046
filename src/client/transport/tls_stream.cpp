#include "client/transport/tls_stream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "client/transport/byte_buffer.hpp"
#include "core/async/relocatable.hpp"

namespace kavlo::transport {

namespace {
// Socket reads start at kReadChunk and double, up to kMaxReadChunk, each time
// one fills its room: a busy connection takes more per system call while
// quiet ones keep small buffers.
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxReadChunk = 256 * 1024;
constexpr size_t kWriteChunk = 256 * 1024;  // bounds the ciphertext held at once
// A TLS 1.3 record adds a 5-byte header, the content type and a 16-byte tag.
constexpr size_t kRecordOverhead = 5 + 1 + 16;

// Socket reads or writes in a row that may complete without passing through
// the scheduler. Past it the next one goes through the scheduler, so a busy
// connection's reader and writer take turns on their strand and the
// runtime's other work gets its share.
constexpr unsigned kSyncBudget = 8;

// A connection whose last read was small (under kIdleRead) and emptied its
// socket waits for the next bytes with no read buffer of its own: the wait
// takes the first kIdleRoom of them into room inside the connection, and the
// rest is read in place once they are there. Thousands of quiet connections
// then hold neither 64 KiB nor room for a whole message each.
constexpr size_t kIdleRead = 2048;
constexpr size_t kIdleRoom = 16;

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
}  // namespace

struct TlsStream::Impl {
  Impl(tcp::socket s, SSL* p) : socket(std::move(s)), waiting(socket), ssl(p) {}
  ~Impl() {
    if (ssl) SSL_free(ssl);
  }

  tcp::socket socket;
  async::WaitingSocket waiting;  // picks the socket the next wait uses
  SSL* ssl;
  ByteBuffer in;       // ciphertext read from the socket, not yet taken by the SSL object
  size_t in_pos = 0;
  bool eof = false;    // the socket reached its end
  ByteBuffer out;      // ciphertext produced by the SSL object, not yet on the socket
  ByteBuffer sending;  // the batch a flush is putting on the socket; its room is reused
  async::AsyncMutex write_mu;
  bool closed = false;
  unsigned sync_reads = 0;   // reads in a row completed in place
  bool drained = false;      // the last read emptied the socket
  size_t read_size = kReadChunk;
  unsigned sync_writes = 0;  // flushes in a row completed in place
  std::optional<Error> read_error;  // a failed wait_readable's, for the next read to report
  std::array<uint8_t, kIdleRoom> idle_room;  // what a quiet connection's wait took
  size_t idle_pos = 0, idle_len = 0;          // its bytes not yet taken: they come before `in`'s
  size_t last_read = 0;                       // bytes the last socket read took
  bool keep_buffer = false;                   // never quiet: see keep_read_buffer

  bool at_hand() const { return in.size() > in_pos || idle_pos < idle_len; }
  // quiet: the last read was small and emptied the socket. A stream that
  // empties it with large reads keeps its buffer for the next.
  bool quiet() const { return !keep_buffer && drained && last_read < kIdleRead; }

  // The BIO between the SSL object and the two buffers.
  static int bio_read(BIO* b, char* dst, int len) {
    auto* self = static_cast<Impl*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (self->idle_pos < self->idle_len) {
      size_t n = std::min(self->idle_len - self->idle_pos, static_cast<size_t>(len));
      std::memcpy(dst, self->idle_room.data() + self->idle_pos, n);
      self->idle_pos += n;
      return static_cast<int>(n);
    }
    size_t avail = self->in.size() - self->in_pos;
    if (avail == 0) {
      if (self->eof) return 0;
      BIO_set_retry_read(b);
      return -1;
    }
    size_t n = std::min(avail, static_cast<size_t>(len));
    std::memcpy(dst, self->in.data() + self->in_pos, n);
    self->in_pos += n;
    if (self->in_pos == self->in.size()) {
      self->in.clear();
      self->in_pos = 0;
    }
    return static_cast<int>(n);
  }
  static int bio_write(BIO* b, const char* src, int len) {
    auto* self = static_cast<Impl*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    self->out.append(src, static_cast<size_t>(len));
    return len;
  }
  static long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

  static const BIO_METHOD* method() {
    static const BIO_METHOD* m = [] {
      BIO_METHOD* meth = BIO_meth_new(BIO_TYPE_SOURCE_SINK, "kavlo-socket");
      BIO_meth_set_read(meth, bio_read);
      BIO_meth_set_write(meth, bio_write);
      BIO_meth_set_ctrl(meth, bio_ctrl);
      return meth;
    }();
    return m;
  }

  void attach_bio() {
    BIO* bio = BIO_new(method());
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);  // the SSL object owns it
  }

  // seal turns `data` into records appended to `out`; the error is read before any suspension.
  Result<void> seal(ByteView data) {
    if (data.empty()) return Result<void>{};
    // Room for every record at once, so the output is not grown record by record.
    out.reserve(out.size() + data.size() + (data.size() / kRecordPayload + 1) * kRecordOverhead);
    int r = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (r <= 0) return Error(ssl_error_text(ssl, r));
    return Result<void>{};
  }

  // flush sends every pending ciphertext byte, in production order. What the
  // socket takes at once is written in place; only a full socket (or a spent
  // budget) goes through the scheduler.
  asio::awaitable<Result<void>> flush() {
    auto guard = write_mu.try_lock();
    if (!guard.owns_lock()) guard = co_await write_mu.lock();
    if (out.empty()) co_return Result<void>{};
    swap(out, sending);  // `out` takes the emptied spare and its room
    size_t done = 0;
    if (sync_writes < kSyncBudget) {
      ++sync_writes;
      while (done < sending.size()) {
        ssize_t n = ::send(socket.native_handle(), sending.data() + done, sending.size() - done,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
          done += static_cast<size_t>(n);
        } else if (errno != EINTR) {
          if (would_block(errno)) break;
          Error e = Error::from_errno(errno);
          sending.clear();
          co_return e;
        }
      }
    }
    if (done < sending.size()) {
      sync_writes = 0;
      const auto w = waiting.wait();
      auto [ec, n] = co_await asio::async_write(w.socket(), asio::buffer(sending.data() + done, sending.size() - done),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) {
        sending.clear();
        co_return Error::from_code(ec);
      }
    }
    const bool small = sending.size() < kQuietWrite;
    sending.clear();
    // Thousands of connections, each busy once and quiet since, would
    // otherwise hold their bursts' room for good.
    if (small) {
      if (sending.capacity() > kQuietRoom) sending.release();
      if (out.empty() && out.capacity() > kQuietRoom) out.release();
    }
    co_return Result<void>{};
  }

  // fill reads more ciphertext from the socket (or notes its end). Bytes
  // already there are taken in place; only an empty socket (or a spent
  // budget) goes through the scheduler.
  asio::awaitable<Result<void>> fill() {
    if (read_error) co_return *read_error;
    if (in_pos != 0) {
      in.consume(in_pos);
      in_pos = 0;
    }
    // Bytes left in the room are read before `in`'s, so more may follow them there.
    if (quiet() && !at_hand()) {
      auto r = co_await fill_idle();
      co_return r;
    }
    const size_t old = in.size();
    const size_t want = read_size;
    uint8_t* room = in.grow(want);
    size_t got = 0;
    boost::system::error_code ec;
    bool wait = sync_reads >= kSyncBudget || drained;
    if (!wait) {
      ++sync_reads;
      for (;;) {
        ssize_t n = ::recv(socket.native_handle(), room, want, MSG_DONTWAIT);
        if (n >= 0) {
          got = static_cast<size_t>(n);
          if (n == 0) ec = asio::error::eof;
          break;
        }
        if (errno == EINTR) continue;
        if (!would_block(errno)) {
          int err = errno;
          in.shrink_to(old);
          co_return Error::from_errno(err);
        }
        wait = true;
        break;
      }
    }
    if (wait) {
      // The reactor tries the read once more and then waits for the socket:
      // unlike a bare wait, that needs no change to its registration.
      sync_reads = 0;
      const auto w = waiting.wait();
      auto [rec, n] = co_await w.socket().async_read_some(asio::buffer(room, want), asio::as_tuple(asio::use_awaitable));
      ec = rec;
      got = n;
    }
    // A read that took less than it asked emptied the socket: the next one waits at once.
    drained = got < want;
    last_read = got;
    in.shrink_to(old + got);
    if (got == want && read_size < kMaxReadChunk) read_size *= 2;
    if (ec == asio::error::eof) {
      eof = true;
    } else if (ec) {
      co_return Error::from_code(ec);
    }
    co_return Result<void>{};
  }

  // fill_idle is fill for a quiet connection that holds nothing unread: its
  // buffer goes back before the wait.
  asio::awaitable<Result<void>> fill_idle() {
    in.release();
    read_size = kReadChunk;  // and starts small again
    sync_reads = 0;
    const auto w = waiting.wait();
    auto [ec, got] = co_await w.socket().async_read_some(asio::buffer(idle_room), asio::as_tuple(asio::use_awaitable));
    idle_pos = 0;
    idle_len = got;
    last_read = got;
    drained = got < idle_room.size();
    if (ec == asio::error::eof) {
      eof = true;
    } else if (ec) {
      co_return Error::from_code(ec);
    }
    co_return Result<void>{};
  }
};

std::string ssl_error_text(SSL* ssl, int ret) {
  std::string text;
  uint32_t err = ERR_peek_last_error();
  if (err != 0) {
    char buf[256];
    ERR_error_string_n(err, buf, sizeof buf);
    text = buf;
  } else if (ssl && SSL_get_error(ssl, ret) == SSL_ERROR_SYSCALL) {
    text = "connection closed by peer";
  } else {
    text = "unknown TLS error";
  }
  if (ssl) {
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) text += fmt::format(" (certificate verify failed: {})", X509_verify_cert_error_string(v));
  }
  ERR_clear_error();
  return text;
}

TlsStream::TlsStream(tcp::socket socket, SSL* ssl) : impl_(std::make_unique<Impl>(std::move(socket), ssl)) {
  impl_->attach_bio();
  // Writes leave in batches already; Nagle's algorithm would only hold the
  // last small one back until the peer's delayed acknowledgement.
  boost::system::error_code ignored;
  impl_->socket.set_option(tcp::no_delay(true), ignored);
}
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;

SSL* TlsStream::ssl() const { return impl_->ssl; }
tcp::socket& TlsStream::socket() { return impl_->socket; }
const tcp::socket::executor_type& TlsStream::get_executor() { return impl_->socket.get_executor(); }

// The library's error queue belongs to the thread, and a coroutine may resume
// on another one: every result is read before the next suspension.
// SSL_read, SSL_write and SSL_do_handshake empty the queue themselves first.
asio::awaitable<Result<void>> TlsStream::handshake() {
  Impl& s = *impl_;
  for (;;) {
    int r = SSL_do_handshake(s.ssl);
    int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(s.ssl, r);
    std::string text = err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ ? std::string() : ssl_error_text(s.ssl, r);
    // Whatever the outcome, what the library produced (alerts included) goes out first.
    auto flushed = co_await s.flush();
    if (err == SSL_ERROR_NONE) {
      if (!flushed) co_return std::move(flushed).error();
      co_return Result<void>{};
    }
    if (err != SSL_ERROR_WANT_READ) co_return Error(std::move(text));
    if (!flushed) co_return std::move(flushed).error();
    if (s.eof) co_return Error("connection closed during TLS handshake");
    auto filled = co_await s.fill();
    if (!filled) co_return std::move(filled).error();
  }
}

asio::awaitable<Result<size_t>> TlsStream::read_some(std::span<uint8_t> buf) {
  Impl& s = *impl_;
  for (;;) {
    int len = static_cast<int>(std::min(buf.size(), static_cast<size_t>(INT_MAX)));
    int r = SSL_read(s.ssl, buf.data(), len);
    int err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(s.ssl, r);
    bool clean_eof = err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && s.eof && ERR_peek_error() == 0);
    std::string text = err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ || clean_eof ? std::string()
                                                                                          : ssl_error_text(s.ssl, r);
    if (r > 0) co_return static_cast<size_t>(r);
    // Records held back (post-handshake replies, later writes) go out before
    // the stream ends or waits: nothing owed is left behind a wait.
    if (!s.out.empty()) {
      auto flushed = co_await s.flush();
      if (!flushed) co_return std::move(flushed).error();
    }
    if (clean_eof) co_return size_t{0};
    if (err != SSL_ERROR_WANT_READ) co_return Error(std::move(text));
    auto filled = co_await s.fill();
    if (!filled) co_return std::move(filled).error();
  }
}

size_t TlsStream::try_read_some(std::span<uint8_t> buf) {
  Impl& s = *impl_;
  if (buf.empty()) return 0;
  int r = SSL_read(s.ssl, buf.data(), static_cast<int>(std::min(buf.size(), static_cast<size_t>(INT_MAX))));
  // A failure is kept by the SSL object and shows again at the next read_some.
  if (r <= 0) ERR_clear_error();
  return r > 0 ? static_cast<size_t>(r) : 0;
}

asio::awaitable<void> TlsStream::wait_readable() {
  Impl& s = *impl_;
  // Records held back go out first, as before any read's wait.
  if (!s.out.empty() && !s.closed) {
    auto flushed = co_await s.flush();
    if (!flushed) {
      s.read_error = std::move(flushed).error();
      co_return;
    }
  }
  // Ciphertext the SSL object or our buffer holds may already make a record;
  // if it does not, read_some waits for the rest with a buffer.
  if (SSL_has_pending(s.ssl) || s.at_hand() || s.eof) co_return;
  auto filled = co_await s.fill();
  if (!filled) s.read_error = std::move(filled).error();
}

void TlsStream::keep_read_buffer() { impl_->keep_buffer = true; }

bool TlsStream::idle() const {
  const Impl& s = *impl_;
  return s.quiet() && !s.eof && !s.read_error && !s.at_hand() && !SSL_has_pending(s.ssl);
}

asio::awaitable<Result<void>> TlsStream::write_all(ByteView data) {
  Impl& s = *impl_;
  if (s.closed) co_return Error("connection closed");
  while (!data.empty()) {
    size_t n = std::min(data.size(), kWriteChunk);
    if (auto sealed = s.seal(data.first(n)); !sealed) co_return std::move(sealed).error();
    data = data.subspan(n);
    auto flushed = co_await s.flush();
    if (!flushed) co_return std::move(flushed).error();
  }
  co_return Result<void>{};
}

Result<void> TlsStream::write_later(ByteView data) {
  if (impl_->closed) return Error("connection closed");
  return impl_->seal(data);
}

asio::awaitable<Result<void>> TlsStream::flush() {
  if (impl_->closed) co_return Error("connection closed");
  auto r = co_await impl_->flush();
  co_return r;
}

size_t TlsStream::pending() const { return impl_->out.size(); }
size_t TlsStream::write_room() const { return impl_->out.capacity() + impl_->sending.capacity(); }

void TlsStream::close() {
  if (!impl_) return;
  impl_->closed = true;
  boost::system::error_code ignored;
  impl_->socket.shutdown(tcp::socket::shutdown_both, ignored);
  impl_->waiting.close();  // first: closing the socket would leave the duplicate's registration behind
  impl_->socket.close(ignored);
}

}  // namespace kavlo::transport
