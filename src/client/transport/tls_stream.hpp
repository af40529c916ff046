#pragma once
// TlsStream: a BoringSSL connection over an asynchronous TCP socket.
//
// The SSL object talks to an in-memory BIO; coroutines move its bytes to and
// from the socket. All calls on one stream must run on one strand: the SSL
// object is never entered from two threads at once. One reader and one writer
// may be active together; socket writes are serialised by an internal lock so
// TLS records from both (the reader may owe protocol replies) stay in order.
// Socket reads and writes are tried at once and wait only when the socket
// is empty or full.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/async/mutex.hpp"
#include "core/bytes.hpp"
#include "core/error.hpp"

typedef struct ssl_st SSL;

namespace kavlo::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class TlsStream {
 public:
  // TlsStream takes the socket and the configured SSL object (connect or accept state set).
  TlsStream(tcp::socket socket, SSL* ssl);
  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;
  ~TlsStream();

  // handshake runs the TLS handshake; the error is the library's text.
  asio::awaitable<Result<void>> handshake();
  // read_some reads decrypted bytes; 0 means the peer ended the stream.
  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf);
  // try_read_some is read_some for what is already at hand: decrypted bytes
  // and ciphertext received but not yet opened. It never waits and never goes
  // to the socket; 0 when there is nothing more, and errors and the end of
  // the stream are left for read_some to report.
  size_t try_read_some(std::span<uint8_t> buf);
  // wait_readable returns once bytes (perhaps part of a record), the end of
  // the stream or a failure are at hand (the failure is read_some's to
  // report). Nothing is taken. A quiet connection waits without a read buffer.
  asio::awaitable<void> wait_readable();
  // idle: nothing is at hand and the last read, a small one, emptied the
  // socket, so the next read will wait.
  bool idle() const;
  // keep_read_buffer keeps the read buffer while the connection is quiet: it
  // is never idle. For a connection many flows share, of which there is one:
  // its next message, read into the small room, would take a second read and
  // a third that finds the socket empty whenever it is larger than the room.
  void keep_read_buffer();
  // The most a TLS record carries.
  static constexpr size_t kRecordPayload = 16 * 1024;

  // write_all encrypts and sends all of `data`, with whatever records were held back before it.
  asio::awaitable<Result<void>> write_all(ByteView data);
  // write_later encrypts `data` into records held back until the next flush,
  // write_all, or read that has to wait for the socket; several small writes
  // so share TLS records and one system call.
  Result<void> write_later(ByteView data);
  // flush sends the records held back.
  asio::awaitable<Result<void>> flush();
  // pending is the number of ciphertext bytes held back.
  size_t pending() const;
  // A write smaller than this tells the writes have turned small: write
  // buffers a burst grew past kQuietRoom are then given back.
  static constexpr size_t kQuietWrite = 16 * 1024;
  static constexpr size_t kQuietRoom = 16 * 1024;
  // write_room is the room the write buffers hold (tests).
  size_t write_room() const;
  // close shuts the TCP connection; pending operations fail.
  void close();

  SSL* ssl() const;
  tcp::socket& socket();
  const tcp::socket::executor_type& get_executor();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// ssl_error_text describes the library's pending error (and a failed certificate check).
std::string ssl_error_text(SSL* ssl, int ret);

}  // namespace kavlo::transport
