#pragma once
// A streaming target is read on one thread and sealed on another: a seal no
// longer waits for the next read, nor a read for the seal. Chunks are sealed
// in the order they were read; their buffers go back to the reader.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/channel.hpp"
#include "core/async/oneshot.hpp"
#include "core/async/workers.hpp"

namespace kavlo::test_server {

using ChunkBuffer = std::unique_ptr<uint8_t[]>;

// new_chunk_buffer is left uninitialised: short flows would otherwise spend
// their time clearing it.
inline ChunkBuffer new_chunk_buffer(size_t size) { return std::make_unique_for_overwrite<uint8_t[]>(size); }

// Chunk is what a read gave: `n` bytes in `buf` (after any header the reader
// leaves room for), or, with `last`, the target's end.
struct Chunk {
  ChunkBuffer buf;
  size_t n = 0;
  bool last = false;
};

// SealStep seals one chunk on the sealing thread; false ends the sealing.
using SealStep = std::function<boost::asio::awaitable<bool>(Chunk&)>;

class SealPipe {
 public:
  static constexpr size_t kBuffers = 4;  // one being read, one queued, one being sealed, one spare

  // start runs `step` on `loop` for every chunk passed, with kBuffers buffers
  // of `size` bytes in turn, `first` one of them.
  static SealPipe start(boost::asio::any_io_executor loop, size_t size, ChunkBuffer first, SealStep step);

  // buffer is the next one free for a read; null once the sealing ended and
  // the buffers it handed back are taken.
  boost::asio::awaitable<ChunkBuffer> buffer();
  // pass queues a read's chunk; false once the sealing ended.
  boost::asio::awaitable<bool> pass(Chunk chunk);
  // finish waits until every chunk passed is sealed (or the sealing ended).
  boost::asio::awaitable<void> finish();

 private:
  SealPipe() = default;
  async::Sender<Chunk> full_;
  async::Receiver<ChunkBuffer> empty_;
  async::OneShotReceiver<bool> done_;
};

// other_loop is the next of `loops`, passing over `own`'s and `busy`'s for a
// few turns: work there would share a thread again. With two loops it may
// have to.
boost::asio::any_io_executor other_loop(const async::Workers& loops, const boost::asio::any_io_executor& own,
                                        const boost::asio::any_io_executor* busy = nullptr);

}  // namespace kavlo::test_server
