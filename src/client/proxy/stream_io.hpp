#pragma once
// Byte streams for the front-ends: a source and a sink over a TCP socket or a
// flow's chunk channels, and the buffered reader that HTTP parsing and the
// SOCKS5 handler read through.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/tunnel/mux_tunnel.hpp"
#include "core/async/channel.hpp"
#include "core/bytes.hpp"
#include "core/error.hpp"

namespace kavlo::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The text of a stream that ended before an exact read had all its bytes.
inline constexpr const char* kEarlyEof = "early eof";
inline constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // read_some reads at least one byte into `buf`; 0 means the stream has ended.
  virtual asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf) = 0;
  // A source that lends holds what it reads in chunks of its own: read_lent
  // then replaces `out` with views of up to `max` bytes (at least one; none:
  // the stream has ended), as many chunks as are already here, and returns
  // their size. The views stay valid until the next read and save a copy.
  virtual bool lends() const { return false; }
  // ready waits until a read would find something (bytes or the end), for a
  // source that can wait without the reader's buffer (a flow's chunks); a
  // failure is left to that read.
  virtual asio::awaitable<void> ready() { co_return; }
  // interrupt_ready ends a ready() under way at once; it is called from the
  // reader's own executor.
  virtual void interrupt_ready() {}
  virtual asio::awaitable<Result<size_t>> read_lent(std::vector<ByteView>& out, size_t /*max*/) {
    out.clear();
    co_return size_t{0};
  }
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // write_all writes every byte of `data` or fails.
  virtual asio::awaitable<Result<void>> write_all(ByteView data) = 0;
  // write_views writes the views in order: in one write where the sink can.
  virtual asio::awaitable<Result<void>> write_views(std::span<const ByteView> views);
};

// SocketSource reads a socket until its end, taking what the socket holds in
// place and waiting only when it holds nothing (see read_socket_some: a
// socket whose end was seen through the reactor never wakes a second wait).
// Once the end was seen it stays at the end without reading again.
class SocketSource final : public ByteSource {
 public:
  explicit SocketSource(tcp::socket& s) : s_(s) {}
  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf) override;

 private:
  tcp::socket& s_;
  bool ended_ = false;
  bool emptied_ = false;  // the last read took all the socket held
};

class SocketSink final : public ByteSink {
 public:
  explicit SocketSink(tcp::socket& s) : s_(s) {}
  asio::awaitable<Result<void>> write_all(ByteView data) override;
  asio::awaitable<Result<void>> write_views(std::span<const ByteView> views) override;

 private:
  tcp::socket& s_;
};

// ChannelSource reads a flow's incoming chunks as one stream; it ends when
// the channel does, with an error when `failed` then says the flow broke.
class ChannelSource final : public ByteSource {
 public:
  explicit ChannelSource(async::Receiver<Bytes>& rx, std::function<bool()> failed = {})
      : rx_(rx), failed_(std::move(failed)) {}
  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf) override;
  bool lends() const override { return true; }
  asio::awaitable<Result<size_t>> read_lent(std::vector<ByteView>& out, size_t max) override;
  asio::awaitable<void> ready() override;
  void interrupt_ready() override { rx_.interrupt_recv(); }

 private:
  // next_chunk waits for a chunk with bytes left in it; false at the end.
  asio::awaitable<Result<bool>> next_chunk();

  async::Receiver<Bytes>& rx_;
  std::function<bool()> failed_;
  Bytes chunk_;
  size_t offset_ = 0;
  std::vector<Bytes> lent_;  // whole chunks lent by the last read, besides chunk_
  // The channel gave nothing once: its end, or a receive cut short by a stop,
  // which a second receive would not see and wait for ever.
  bool closed_ = false;
};

// ChannelSink sends each write as chunks of at most kChunk bytes on a flow's outgoing channel.
class ChannelSink final : public ByteSink {
 public:
  static constexpr size_t kChunk = 8192;
  explicit ChannelSink(tunnel::MuxFlowSender& tx) : send_([&tx](Bytes chunk) { return tx.send(std::move(chunk)); }) {}
  asio::awaitable<Result<void>> write_all(ByteView data) override;

 private:
  std::function<asio::awaitable<bool>(Bytes)> send_;  // the flow's send, reached only where the flow lives
};

// The error a ChannelSink returns once the flow no longer takes data.
inline constexpr const char* kFlowSendClosed = "Mux flow send channel closed";

// write_all_to writes `data` to a socket; a write error is the system's.
asio::awaitable<Result<void>> write_all_to(tcp::socket& s, ByteView data);
// write_chunks_to writes `chunks` to a socket in order, gathered into as few
// system calls as the socket takes; what the socket takes at once is written
// in place, without a trip through the scheduler. A write error is the system's.
asio::awaitable<Result<void>> write_chunks_to(tcp::socket& s, std::span<const Bytes> chunks);
// write_now_to is write_all_to that writes what the socket takes at once in
// place, for a task that has its strand to itself (a handshake): tasks that
// share one may count on the turns a write gives the others.
asio::awaitable<Result<void>> write_now_to(tcp::socket& s, ByteView data);
// read_available is SocketSource::read_some that takes bytes already there in
// place and waits only on an empty socket.
asio::awaitable<Result<size_t>> read_available(tcp::socket& s, std::span<uint8_t> buf);

// BufferedReader reads a source through a buffer of `capacity` bytes. Bytes it
// holds stay available to later reads, so one reader serves a whole connection.
// A `first` size starts the buffer smaller, growing to `capacity` when it
// fills: what a request head needs, while the connection waits.
class BufferedReader {
 public:
  explicit BufferedReader(ByteSource& src, size_t capacity = 8192, size_t first = 0);

  // read_line appends one line, its "\n" included, to `line`; at the end of
  // the stream it appends what is left (possibly nothing). Fails when the
  // line would pass `max` bytes ("line too long") or is not valid UTF-8.
  asio::awaitable<Result<void>> read_line(std::string& line, size_t max);
  // read_exact fills `out` or fails with "early eof".
  asio::awaitable<Result<void>> read_exact(std::span<uint8_t> out);
  // copy moves up to `n` bytes to `sink` and returns how many it moved: fewer
  // only when the stream ended first.
  asio::awaitable<Result<uint64_t>> copy(uint64_t n, ByteSink& sink);
  // copy_to_end moves everything until the end of the stream.
  asio::awaitable<Result<void>> copy_to_end(ByteSink& sink);
  // take_buffered hands over the bytes read ahead and not yet consumed.
  Bytes take_buffered();
  size_t buffered() const { return end_ - begin_; }
  // read_ahead reads more of the source into the buffer, keeping what it
  // holds for later reads; false at the end of the source. Needs room().
  asio::awaitable<Result<bool>> read_ahead();
  size_t room() const { return capacity_ - (end_ - begin_); }
  // release gives the buffer back while it holds nothing, for a reader that
  // may wait long before its next byte; the next read takes a new one.
  void release();

 private:
  asio::awaitable<Result<size_t>> fill();
  // lend reads up to `max` bytes lent by the source into lent_ (none: the end).
  asio::awaitable<Result<size_t>> lend(uint64_t max);

  ByteSource& src_;
  std::vector<ByteView> lent_;
  // Never zeroed: only bytes a read put there are looked at. Taken once the
  // source is ready: a response still awaited holds none.
  std::unique_ptr<uint8_t[]> buf_;
  size_t capacity_;
  size_t first_;
  size_t size_ = 0;  // of buf_
  size_t begin_ = 0;
  size_t end_ = 0;
  bool ended_ = false;  // the source reported its end: it is never read again
  bool filled_ = false;  // the last read took all the room there was
};

}  // namespace kavlo::proxy
