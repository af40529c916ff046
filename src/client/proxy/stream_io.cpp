#include "client/proxy/stream_io.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "client/net/socket_io.hpp"
#include "core/utf8.hpp"

namespace kavlo::proxy {

namespace {

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// write_gathered writes every byte of `bufs`: what the socket takes at once
// in place, the rest when it has room.
asio::awaitable<Result<void>> write_gathered(tcp::socket& s, std::vector<asio::const_buffer> bufs) {
  std::erase_if(bufs, [](const asio::const_buffer& b) { return b.size() == 0; });
  size_t first = 0;  // bufs before it are written; bufs[first] is trimmed to what is left of it
  if (!bufs.empty() && net::may_complete_in_place()) {
    while (first < bufs.size()) {
      std::array<iovec, 64> iov;
      size_t count = std::min(iov.size(), bufs.size() - first);
      for (size_t i = 0; i < count; ++i)
        iov[i] = {const_cast<void*>(bufs[first + i].data()), bufs[first + i].size()};
      msghdr m{};
      m.msg_iov = iov.data();
      m.msg_iovlen = count;
      ssize_t n = ::sendmsg(s.native_handle(), &m, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (would_block(err)) break;
        co_return Error::from_errno(err);
      }
      for (auto left = static_cast<size_t>(n); left > 0;) {
        const size_t take = std::min(left, bufs[first].size());
        bufs[first] += take;
        left -= take;
        if (bufs[first].size() == 0) ++first;
      }
    }
  }
  if (first < bufs.size()) {
    bufs.erase(bufs.begin(), bufs.begin() + static_cast<std::ptrdiff_t>(first));
    auto [ec, n] = co_await asio::async_write(s, bufs, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error::from_code(ec);
  }
  co_return Result<void>();
}

}  // namespace

asio::awaitable<Result<size_t>> SocketSource::read_some(std::span<uint8_t> buf) {
  if (ended_) co_return size_t{0};
  auto [ec, n] = co_await net::read_socket_some(s_, buf, emptied_);
  if (ec == asio::error::eof) {
    ended_ = true;
    co_return size_t{0};
  }
  if (ec) co_return Error::from_code(ec);
  emptied_ = n < buf.size();
  co_return n;
}

asio::awaitable<Result<size_t>> read_available(tcp::socket& s, std::span<uint8_t> buf) {
  // Bytes already there are taken in place; only an empty socket is waited
  // on. Past the budget, the others on this thread get their turn first.
  if (!net::may_complete_in_place()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  SocketSource src(s);
  auto r = co_await src.read_some(buf);
  co_return r;
}

asio::awaitable<Result<void>> write_all_to(tcp::socket& s, ByteView data) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::from_code(ec);
  co_return Result<void>();
}

asio::awaitable<Result<void>> write_now_to(tcp::socket& s, ByteView data) {
  std::vector<asio::const_buffer> bufs{asio::const_buffer(data.data(), data.size())};
  auto r = co_await write_gathered(s, std::move(bufs));
  co_return r;
}

asio::awaitable<Result<void>> write_chunks_to(tcp::socket& s, std::span<const Bytes> chunks) {
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(chunks.size());
  for (const Bytes& c : chunks) bufs.emplace_back(c.data(), c.size());
  auto r = co_await write_gathered(s, std::move(bufs));
  co_return r;
}

asio::awaitable<Result<void>> SocketSink::write_all(ByteView data) { return write_all_to(s_, data); }

asio::awaitable<Result<void>> ByteSink::write_views(std::span<const ByteView> views) {
  for (const ByteView& v : views) {
    auto w = co_await write_all(v);
    if (!w) co_return w;
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> SocketSink::write_views(std::span<const ByteView> views) {
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(views.size());
  for (const ByteView& v : views) bufs.emplace_back(v.data(), v.size());
  auto r = co_await write_gathered(s_, std::move(bufs));
  co_return r;
}

asio::awaitable<Result<bool>> ChannelSource::next_chunk() {
  while (offset_ >= chunk_.size()) {
    std::optional<Bytes> next;
    if (!closed_) next = rx_.try_recv();
    // The wait itself, not recv(): a response still awaited holds no frame
    // of it. A chunk discarded after the wake is waited past; a cancel or an
    // interrupt ends the stream, as recv() would.
    while (!closed_ && !next && !rx_.finished()) {
      auto [ec] = co_await rx_.wait_ready();
      if (ec) break;
      next = rx_.try_recv();
    }
    if (!next) {
      closed_ = true;
      // A broken flow must not pass for a response that ran to its end.
      if (failed_ && failed_()) co_return Error("Multiplexed flow failed");
      co_return false;
    }
    chunk_ = std::move(*next);
    offset_ = 0;
  }
  co_return true;
}

asio::awaitable<void> ChannelSource::ready() {
  if (closed_ || offset_ < chunk_.size()) co_return;
  if (auto next = rx_.try_recv()) {
    chunk_ = std::move(*next);
    offset_ = 0;
    co_return;
  }
  // The chunk, or the end, stays in the channel for the read; an interrupt
  // ends the wait and the next read waits again. (A stop of the task is
  // Asio's to raise at its next wait.)
  auto [ec] = co_await rx_.wait_ready();
  (void)ec;
}

asio::awaitable<Result<size_t>> ChannelSource::read_some(std::span<uint8_t> buf) {
  auto more = co_await next_chunk();
  if (!more) co_return std::move(more).error();
  if (!*more) co_return size_t{0};
  size_t n = std::min(buf.size(), chunk_.size() - offset_);
  std::memcpy(buf.data(), chunk_.data() + offset_, n);
  offset_ += n;
  co_return n;
}

asio::awaitable<Result<size_t>> ChannelSource::read_lent(std::vector<ByteView>& out, size_t max) {
  out.clear();
  lent_.clear();  // the last read's views are done with
  auto more = co_await next_chunk();
  if (!more) co_return std::move(more).error();
  if (!*more) co_return size_t{0};
  // Chunks already queued go along, so the sink writes them together
  // instead of a write and a turn of the loop each.
  size_t total = 0;
  for (;;) {
    const size_t n = std::min(max - total, chunk_.size() - offset_);
    out.emplace_back(chunk_.data() + offset_, n);
    offset_ += n;
    total += n;
    if (total == max || out.size() == net::kGatherChunks || total >= net::kGatherBytes) break;
    auto next = rx_.try_recv();
    if (!next) break;
    lent_.push_back(std::move(chunk_));  // its bytes stay where the view points
    chunk_ = std::move(*next);
    offset_ = 0;
  }
  co_return total;
}

asio::awaitable<Result<void>> ChannelSink::write_all(ByteView data) {
  while (!data.empty()) {
    size_t n = std::min(data.size(), kChunk);
    // The flow's send may take a chunk without a turn of the scheduler, and
    // the body's reads come in place: past the budget, the others on this
    // thread get their turn first.
    if (!net::may_complete_in_place()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    const bool sent = co_await send_(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)));
    if (!sent) co_return Error(kFlowSendClosed);
    data = data.subspan(n);
  }
  co_return Result<void>();
}

BufferedReader::BufferedReader(ByteSource& src, size_t capacity, size_t first)
    : src_(src), capacity_(capacity), first_(first == 0 ? capacity : std::min(first, capacity)) {}

asio::awaitable<Result<size_t>> BufferedReader::fill() {
  if (ended_) co_return size_t{0};
  if (begin_ == end_) begin_ = end_ = 0;
  if (!buf_) {
    co_await src_.ready();
    size_ = first_;
    buf_ = std::make_unique_for_overwrite<uint8_t[]>(size_);
  }
  if (end_ == size_ && begin_ > 0) {
    // Move what is left to the front to make room.
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (size_ < capacity_ && (end_ == size_ || filled_)) {
    // Full, or the last read took all the room there was: more is coming
    // than the small first buffer holds well.
    const size_t bigger = std::min(capacity_, size_ * 2);
    auto grown = std::make_unique_for_overwrite<uint8_t[]>(bigger);
    std::memcpy(grown.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    buf_ = std::move(grown);
    size_ = bigger;
  }
  const size_t room = size_ - end_;
  auto n = co_await src_.read_some(std::span<uint8_t>(buf_.get() + end_, room));
  if (!n) co_return std::move(n).error();
  if (*n == 0) ended_ = true;
  filled_ = *n == room;
  end_ += *n;
  co_return *n;
}

asio::awaitable<Result<void>> BufferedReader::read_line(std::string& line, size_t max) {
  const size_t start = line.size();
  for (;;) {
    const uint8_t* b = buf_.get() + begin_;
    const auto* nl = begin_ == end_ ? nullptr : static_cast<const uint8_t*>(std::memchr(b, '\n', end_ - begin_));
    size_t take = nl ? static_cast<size_t>(nl - b) + 1 : end_ - begin_;
    if (line.size() - start + take > max) co_return Error("line too long");
    if (take > 0) line.append(reinterpret_cast<const char*>(b), take);
    begin_ += take;
    if (nl) break;
    auto n = co_await fill();
    if (!n) co_return std::move(n).error();
    if (*n == 0) break;
  }
  if (!valid_utf8(std::string_view(line).substr(start))) co_return Error(kNotUtf8);
  co_return Result<void>();
}

asio::awaitable<Result<void>> BufferedReader::read_exact(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    if (begin_ == end_) {
      auto n = co_await fill();
      if (!n) co_return std::move(n).error();
      if (*n == 0) co_return Error(kEarlyEof);
    }
    size_t take = std::min(out.size() - done, end_ - begin_);
    std::memcpy(out.data() + done, buf_.get() + begin_, take);
    begin_ += take;
    done += take;
  }
  co_return Result<void>();
}

asio::awaitable<Result<uint64_t>> BufferedReader::copy(uint64_t n, ByteSink& sink) {
  uint64_t moved = 0;
  while (moved < n) {
    if (begin_ == end_ && src_.lends()) {
      // Nothing held here: the source's own chunks go on as they are.
      auto lent = co_await lend(n - moved);
      if (!lent) co_return std::move(lent).error();
      if (*lent == 0) break;
      auto w = co_await sink.write_views(lent_);
      if (!w) co_return std::move(w).error();
      moved += *lent;
      continue;
    }
    if (begin_ == end_) {
      auto got = co_await fill();
      if (!got) co_return std::move(got).error();
      if (*got == 0) break;
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(n - moved, end_ - begin_));
    auto w = co_await sink.write_all(ByteView(buf_.get() + begin_, take));
    if (!w) co_return std::move(w).error();
    begin_ += take;
    moved += take;
  }
  co_return moved;
}

asio::awaitable<Result<void>> BufferedReader::copy_to_end(ByteSink& sink) {
  for (;;) {
    if (begin_ == end_ && src_.lends()) {
      auto lent = co_await lend(std::numeric_limits<size_t>::max());
      if (!lent) co_return std::move(lent).error();
      if (*lent == 0) co_return Result<void>();
      auto w = co_await sink.write_views(lent_);
      if (!w) co_return std::move(w).error();
      continue;
    }
    if (begin_ == end_) {
      auto got = co_await fill();
      if (!got) co_return std::move(got).error();
      if (*got == 0) co_return Result<void>();
    }
    auto w = co_await sink.write_all(ByteView(buf_.get() + begin_, end_ - begin_));
    if (!w) co_return std::move(w).error();
    begin_ = end_;
  }
}

asio::awaitable<Result<bool>> BufferedReader::read_ahead() {
  if (room() == 0) co_return true;  // nothing read, not the end either
  auto n = co_await fill();
  if (!n) co_return std::move(n).error();
  co_return *n > 0;
}

asio::awaitable<Result<size_t>> BufferedReader::lend(uint64_t max) {
  lent_.clear();
  if (ended_) co_return size_t{0};
  auto lent = co_await src_.read_lent(lent_, static_cast<size_t>(std::min<uint64_t>(max, std::numeric_limits<size_t>::max())));
  if (lent && *lent == 0) ended_ = true;
  co_return lent;
}

void BufferedReader::release() {
  if (begin_ != end_) return;
  buf_.reset();
  size_ = 0;
  filled_ = false;
  begin_ = end_ = 0;
}

Bytes BufferedReader::take_buffered() {
  if (begin_ == end_) return {};
  Bytes out(buf_.get() + begin_, buf_.get() + end_);
  begin_ = end_ = 0;
  return out;
}

}  // namespace kavlo::proxy
