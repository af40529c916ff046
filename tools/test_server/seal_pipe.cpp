/*
 * Moves chunks from a reader to a sealing coroutine on another executor through two channels:
 * start puts kBuffers buffers on an unbounded "empty" channel and spawns seal_chunks, which takes
 * filled chunks from a bounded "full" channel, runs the step on each and hands the buffer back.
 * The reader loops buffer, fill, pass, then calls finish, which closes the full side and waits for
 * the sealer's oneshot. other_loop picks a worker executor whose execution context differs from
 * the ones given.
 */
#include "seal_pipe.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/query.hpp>

namespace kavlo::test_server {

namespace asio = boost::asio;

namespace {
// Returning, on a false step or a closed channel, drops the channel ends held here, which is what
// ends buffer() and pass() on the reader's side.
asio::awaitable<void> seal_chunks(async::Receiver<Chunk> full, async::Sender<ChunkBuffer> empty, SealStep step) {
  while (auto chunk = co_await full.recv()) {
    if (!co_await step(*chunk)) co_return;
    // A chunk can arrive without a buffer (such as one marking the target's end); only a real
    // buffer goes back for reuse.
    if (chunk->buf) empty.try_send(std::move(chunk->buf));
  }
}
}  // namespace

SealPipe SealPipe::start(asio::any_io_executor loop, size_t size, ChunkBuffer first, SealStep step) {
  auto [full_tx, full_rx] = async::bounded_channel<Chunk>(kBuffers);
  auto [empty_tx, empty_rx] = async::unbounded_channel<ChunkBuffer>();
  auto [done_tx, done_rx] = async::oneshot<bool>();
  empty_tx.try_send(std::move(first));
  // The loop starts at 1 because `first` is one of the kBuffers: with 4, three new buffers join
  // it.
  for (size_t i = 1; i < kBuffers; ++i) empty_tx.try_send(new_chunk_buffer(size));
  // The handler ignores the exception and always sends done, so finish returns even if the step
  // throws.
  asio::co_spawn(loop, seal_chunks(std::move(full_rx), std::move(empty_tx), std::move(step)),
                 [d = std::move(done_tx)](std::exception_ptr) mutable { d.send(true); });
  SealPipe p;
  p.full_ = std::move(full_tx);
  p.empty_ = std::move(empty_rx);
  p.done_ = std::move(done_rx);
  return p;
}

asio::awaitable<ChunkBuffer> SealPipe::buffer() {
  auto b = co_await empty_.recv();
  co_return b ? std::move(*b) : ChunkBuffer{};
}

asio::awaitable<bool> SealPipe::pass(Chunk chunk) { return full_.send(std::move(chunk)); }

asio::awaitable<void> SealPipe::finish() {
  // Dropping the sender closes the channel; seal_chunks still receives what is queued, then its
  // loop ends and the handler fires done.
  full_ = {};  // the sealing ends after what is queued
  co_await done_.wait();
}

asio::any_io_executor other_loop(const async::Workers& loops, const asio::any_io_executor& own,
                                 const asio::any_io_executor* busy) {
  const auto taken = [&](const asio::any_io_executor& loop) {
    auto* ctx = &asio::query(loop, asio::execution::context);
    return ctx == &asio::query(own, asio::execution::context) ||
           (busy && ctx == &asio::query(*busy, asio::execution::context));
  };
  auto loop = loops.next();
  // At most two more picks: with loops A, B and own A, A is passed over for B; if every pick is
  // taken, the third one is returned anyway.
  for (int tries = 0; tries < 2 && taken(loop); ++tries) loop = loops.next();
  return loop;
}

}  // namespace kavlo::test_server
