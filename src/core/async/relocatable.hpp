#pragma once
// A strand that lives on one event loop and moves to a spare one while the
// work it carries is heavy. A connection's few small steps cost least on the
// loop its users run on (no thread is woken to take them); a stream moving
// hundreds of megabytes a second needs a second thread beside them. The
// strand's owner reports the bytes it moves; a measured rate above
// `heavy_rate` moves the strand's next steps to the spare loop, one below
// `light_rate` brings them back. Being a strand, its steps never overlap,
// also while it moves. It keeps neither loop running: both must be loops that
// run until they are stopped, as the runtime's are. Both must also outlive
// the work either holds: dropping a task parked on one loop may queue the
// strand's clean-up on the other.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

namespace kavlo::async {

struct RelocationPolicy {
  std::chrono::milliseconds window{10};  // how long a rate is measured over
  double heavy_rate = 100e6;             // bytes/s that move the work to the spare loop
  double light_rate = 20e6;              // bytes/s under which it comes back...
  std::chrono::milliseconds settle{200};  // ...once it stayed under it this long
};

// Relocation is where a relocatable strand goes while heavy, and when.
struct Relocation {
  boost::asio::any_io_executor spare;
  RelocationPolicy policy{};
};

namespace detail {
struct RelocationState {
  RelocationState(boost::asio::any_io_executor h, boost::asio::any_io_executor s, RelocationPolicy p)
      : home(std::move(h)), spare(std::move(s)), policy(p) {}
  const boost::asio::any_io_executor home, spare;
  const RelocationPolicy policy;
  std::atomic<bool> on_spare{false};
  std::atomic<size_t> refs{1};  // held by RelocatableLoop handles
  // Only touched from the strand's steps.
  std::chrono::steady_clock::time_point window_start{};
  size_t window_bytes = 0;
  std::optional<std::chrono::steady_clock::time_point> light_since;  // on the spare loop
};
}  // namespace detail

// RelocatableLoop is the executor under the strand: it hands each step to the
// loop the work is on now. Use it through relocatable_strand().
class RelocatableLoop {
 public:
  // Takes the state's first reference.
  explicit RelocatableLoop(detail::RelocationState* s) noexcept : bits_(reinterpret_cast<uintptr_t>(s)) {}
  RelocatableLoop(const RelocatableLoop& o) noexcept : bits_(o.bits_) {
    if (state()) state()->refs.fetch_add(1, std::memory_order_relaxed);
  }
  RelocatableLoop(RelocatableLoop&& o) noexcept : bits_(std::exchange(o.bits_, 0)) {}
  RelocatableLoop& operator=(RelocatableLoop o) noexcept {
    std::swap(bits_, o.bits_);
    return *this;
  }
  ~RelocatableLoop() {
    if (state() && state()->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete state();
  }

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(state()->home, boost::asio::execution::context);
  }
  boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    return never_blocks() ? boost::asio::execution::blocking_t(boost::asio::execution::blocking.never)
                         : boost::asio::execution::blocking_t(boost::asio::execution::blocking.possibly);
  }
  RelocatableLoop require(boost::asio::execution::blocking_t::never_t) const { return with_blocking(true); }
  RelocatableLoop require(boost::asio::execution::blocking_t::possibly_t) const { return with_blocking(false); }

  template <class F>
  void execute(F&& f) const {
    const auto* s = state();
    const auto& loop = s->on_spare.load(std::memory_order_acquire) ? s->spare : s->home;
    if (never_blocks())
      boost::asio::require(loop, boost::asio::execution::blocking.never).execute(std::forward<F>(f));
    else
      loop.execute(std::forward<F>(f));
  }

  friend bool operator==(const RelocatableLoop& a, const RelocatableLoop& b) noexcept {
    return a.bits_ == b.bits_;
  }
  friend bool operator!=(const RelocatableLoop& a, const RelocatableLoop& b) noexcept { return !(a == b); }

  // note counts `bytes` moved by the work now and moves it when its rate
  // says so. Call it from the strand's own steps only.
  void note(size_t bytes) const {
    auto& s = *state();
    const auto now = std::chrono::steady_clock::now();
    s.window_bytes += bytes;
    const auto elapsed = now - s.window_start;
    if (elapsed < s.policy.window) return;
    const double rate = static_cast<double>(s.window_bytes) / std::chrono::duration<double>(elapsed).count();
    const bool spare = s.on_spare.load(std::memory_order_relaxed);
    if (!spare && rate >= s.policy.heavy_rate) {
      s.on_spare.store(true, std::memory_order_release);
      s.light_since.reset();
    } else if (spare && rate < s.policy.light_rate) {
      // A stream that stalls for a moment (its reader fell behind) stays: a
      // move costs both loops a wake and the socket a new registration.
      if (!s.light_since) s.light_since = s.window_start;
      if (now - *s.light_since >= s.policy.settle) {
        s.on_spare.store(false, std::memory_order_release);
        s.light_since.reset();
      }
    } else if (spare) {
      s.light_since.reset();
    }
    s.window_start = now;
    s.window_bytes = 0;
  }

  bool on_spare() const { return state()->on_spare.load(std::memory_order_acquire); }
  // spare_loop is where the work goes while heavy. A socket the work waits on
  // there should be watched there too, or every wait wakes the home loop.
  const boost::asio::any_io_executor& spare_loop() const { return state()->spare; }

 private:
  detail::RelocationState* state() const noexcept { return reinterpret_cast<detail::RelocationState*>(bits_ & ~uintptr_t{1}); }
  bool never_blocks() const noexcept { return bits_ & 1; }
  RelocatableLoop with_blocking(bool never) const noexcept {
    RelocatableLoop copy(*this);
    copy.bits_ = (copy.bits_ & ~uintptr_t{1}) | (never ? 1 : 0);
    return copy;
  }

  // The state's address with "never blocks" in its low bit: one word, so a
  // strand over this executor fits inside an any_io_executor and copying it
  // (every co_spawn and every write asks for a tracked copy) never allocates.
  uintptr_t bits_;
};

static_assert(sizeof(boost::asio::strand<RelocatableLoop>) <= sizeof(std::shared_ptr<void>) + sizeof(void*),
              "a relocatable strand must fit inside an any_io_executor");
static_assert(alignof(detail::RelocationState) >= 2, "the state's low address bit holds a flag");

// relocatable_strand is a strand on `home` that moves to the spare loop while heavy.
inline boost::asio::any_io_executor relocatable_strand(boost::asio::any_io_executor home, Relocation to) {
  RelocatableLoop loop(new detail::RelocationState(std::move(home), std::move(to.spare), to.policy));
  return boost::asio::strand<RelocatableLoop>(std::move(loop));
}

// relocatable_loop is the loop under `ex` when `ex` is a relocatable strand.
inline std::optional<RelocatableLoop> relocatable_loop(const boost::asio::any_io_executor& ex) {
  const auto* s = ex.target<boost::asio::strand<RelocatableLoop>>();
  if (!s) return std::nullopt;
  return s->get_inner_executor();
}

inline bool is_relocatable(const boost::asio::any_io_executor& ex) {
  return ex.target<boost::asio::strand<RelocatableLoop>>() != nullptr;
}

// note_traffic reports bytes moved by a step running on `ex`; nothing unless
// `ex` is a relocatable strand.
inline void note_traffic(const boost::asio::any_io_executor& ex, size_t bytes) {
  if (const auto* s = ex.target<boost::asio::strand<RelocatableLoop>>()) s->get_inner_executor().note(bytes);
}

// duplicate_on is a second socket for the connection of `socket`, watched by
// the loop behind `ex`; none when the descriptor cannot be duplicated.
inline std::optional<boost::asio::ip::tcp::socket> duplicate_on(boost::asio::ip::tcp::socket& socket,
                                                                const boost::asio::any_io_executor& ex) {
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  const int fd = ::dup(socket.native_handle());
  if (fd < 0) return std::nullopt;
  std::optional<boost::asio::ip::tcp::socket> dup(std::in_place, ex);
  dup->assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return dup;
}

// WaitingSocket picks the socket to wait on for a connection whose work runs
// on a relocatable strand. A wait is served by the loop its socket was opened
// on, so while the work is on the spare loop it waits on a duplicate of the
// connection opened there: the spare loop then reads and writes on its own,
// instead of the home loop doing it and handing every result across (the
// home loop still notices the connection's traffic while it waits for its
// own). Back home, the duplicate is closed once no wait uses it, or every
// packet would still wake the spare loop. Use it from the strand's steps only.
class WaitingSocket {
 public:
  using tcp = boost::asio::ip::tcp;
  explicit WaitingSocket(tcp::socket& home) : home_(home) {}
  WaitingSocket(const WaitingSocket&) = delete;
  WaitingSocket& operator=(const WaitingSocket&) = delete;

  // Wait holds the socket one wait uses for as long as the wait lasts.
  class Wait {
   public:
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    ~Wait() {
      if (on_spare_) --owner_.spare_waits_;
    }
    tcp::socket& socket() const { return on_spare_ ? *owner_.spare_ : owner_.home_; }

   private:
    friend class WaitingSocket;
    Wait(WaitingSocket& owner, bool on_spare) : owner_(owner), on_spare_(on_spare) {
      if (on_spare_) ++owner_.spare_waits_;
    }
    WaitingSocket& owner_;
    const bool on_spare_;
  };

  // wait is the socket to wait on from where the work runs now.
  Wait wait() {
    const auto loop = relocatable_loop(home_.get_executor());
    if (!loop || !loop->on_spare()) {
      if (spare_ && spare_waits_ == 0) close_spare();
      return Wait(*this, false);
    }
    if (!spare_) spare_ = duplicate_on(home_, loop->spare_loop());
    return Wait(*this, spare_.has_value());
  }

  // close ends the duplicate with the connection (the owner closes `home`).
  void close() { close_spare(); }
  bool has_duplicate() const { return spare_.has_value(); }

 private:
  void close_spare() {
    if (!spare_) return;
    boost::system::error_code ignored;
    spare_->close(ignored);
    spare_.reset();
  }

  tcp::socket& home_;
  std::optional<tcp::socket> spare_;
  unsigned spare_waits_ = 0;
};

}  // namespace kavlo::async
