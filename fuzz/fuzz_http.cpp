// The HTTP proxy's readers on arbitrary bytes, run as the proxy runs them,
// over a byte stream cut into pieces by the input's first byte:
// - a client's request heads, one after another, until the stream or a head
//   ends (never more read than the stream holds);
// - an upstream's response, relayed: what reaches the client is always the
//   start of what the upstream sent, byte for byte; a response that relayed
//   without an error and that is not read to the end leaves the rest unread;
// - a chunked body with a bound, likewise.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "client/proxy/http_messages.hpp"

namespace {

using namespace kavlo;
using namespace kavlo::proxy;
namespace asio = boost::asio;

// MemorySource hands out `data` in pieces of at most `piece` bytes.
class MemorySource final : public ByteSource {
 public:
  MemorySource(ByteView data, size_t piece) : data_(data), piece_(piece) {}
  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf) override {
    const size_t n = std::min({buf.size(), piece_, data_.size() - at_});
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  size_t taken() const { return at_; }

 private:
  ByteView data_;
  size_t piece_;
  size_t at_ = 0;
};

class MemorySink final : public ByteSink {
 public:
  asio::awaitable<Result<void>> write_all(ByteView data) override {
    out.insert(out.end(), data.begin(), data.end());
    co_return Result<void>();
  }
  Bytes out;
};

// is_start: `out` is the start of `in`.
bool is_start(const Bytes& out, ByteView in) {
  return out.size() <= in.size() && std::equal(out.begin(), out.end(), in.begin());
}

template <class F>
void run(F f) {
  asio::io_context ctx;
  asio::co_spawn(ctx, f(), asio::detached);
  ctx.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const ByteView input(data + 1, size - 1);

  run([&]() -> asio::awaitable<void> {
    MemorySource src(input, piece);
    BufferedReader reader(src, 8192);
    for (int i = 0; i < 64; ++i) {
      RequestHead head;
      auto got = co_await read_request(reader, head);
      if (src.taken() > input.size()) abort();
      if (!got || *got == ReadOutcome::End) break;
      for (const auto& h : head.headers)
        if (h.empty() || h.back() == '\n' || h.back() == '\r') abort();
      if (head.method.find(' ') != std::string::npos || head.target.find(' ') != std::string::npos) abort();
    }
  });

  for (bool client_http10 : {false, true}) {
    run([&]() -> asio::awaitable<void> {
      MemorySource src(input, piece);
      BufferedReader reader(src, 8192);
      MemorySink sink;
      auto r = co_await relay_http_response(reader, sink, false, client_http10);
      if (!is_start(sink.out, input)) abort();
      if (r && !*r && sink.out.size() + reader.buffered() != src.taken()) abort();
    });
  }

  run([&]() -> asio::awaitable<void> {
    MemorySource src(input, piece);
    BufferedReader reader(src, 8192);
    MemorySink sink;
    const uint64_t limit = data[0];
    auto r = co_await relay_chunked_body(reader, sink, limit);
    if (!is_start(sink.out, input)) abort();
  });
  return 0;
}
