#pragma once
// receive_frames: the one reader of a connection to the server. It takes
// each WebSocket message, reads its ratchet envelope, decrypts it where it
// lies and hands the plaintext to the session kind's handler. Each kind says
// what an undecryptable frame does to it and words its own log lines.

#include <chrono>
#include <cstdint>
#include <concepts>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/session/guarded_ratchet.hpp"
#include "client/transport/websocket.hpp"
#include "core/async/idle_watch.hpp"
#include "core/core_error.hpp"
#include "core/error.hpp"
#include "core/protocol/ratchet_message.hpp"

namespace kavlo::session {

// What a frame that does not decrypt does to the session.
enum class OnUndecryptable {
  Skip,        // logged by the kind, then the next frame is read
  EndSession,  // the ratchet can no longer be trusted: the reader ends
};

struct ReceivePolicy {
  OnUndecryptable undecryptable = OnUndecryptable::Skip;
  // A connection without any message for this long is taken for dead.
  std::optional<std::chrono::milliseconds> idle_limit;
};

enum class ReceiveEnd {
  ServerClosed,    // the server's Close
  ConnectionLost,  // the connection ended without a Close
  IdleTimeout,     // nothing within the policy's idle limit
  Undecryptable,   // a frame that did not decrypt, under OnUndecryptable::EndSession
  Stopped,         // the handler stopped the reader
};

struct ReceiveOutcome {
  ReceiveEnd end;
  std::optional<CoreError> error;  // why a frame did not decrypt
  std::optional<transport::CloseFrame> close = std::nullopt;  // what the server's Close said
};

// FrameStep is a handler's answer to a frame. WaitForRoom has the reader
// wait on the handler's wait_for_room() (which answers whether to go on)
// before it reads the next frame: the frame's work that must wait, and only
// that, costs a coroutine of its own.
enum class FrameStep { Next, Stop, WaitForRoom };

// ReceivedFrame is one decrypted message: `plaintext` lies inside
// `message.data`, whose buffer the handler may take.
struct ReceivedFrame {
  uint8_t msg_type;
  std::span<uint8_t> plaintext;
  transport::WsMessage& message;
};

// FrameHandler is what a session kind gives the reader:
//   proceed(m)      whether to go on now that `m` arrived (false: Stopped)
//   skipped(m)      a Ping, Pong or Text message, which carries no frame
//   unreadable(e)   an envelope that could not be read; always skipped
//   undecryptable(e) before the policy applies
//   on_frame(f)     a decrypted frame: a FrameStep
//   wait_for_room() an awaitable bool, for a handler that answers WaitForRoom
template <class H>
concept FrameHandler = requires(H& h, const transport::WsMessage& m, const Error& e, const CoreError& ce,
                                ReceivedFrame& f) {
  { h.proceed(m) } -> std::same_as<bool>;
  h.skipped(m);
  h.unreadable(e);
  h.undecryptable(ce);
  { h.on_frame(f) } -> std::same_as<FrameStep>;
};

// receive_frames reads until the connection ends, the policy ends it or the
// handler stops it, and tells which.
template <FrameHandler H>
asio::awaitable<ReceiveOutcome> receive_frames(transport::WsReceiver& receiver, GuardedRatchet& ratchet,
                                               ReceivePolicy policy, H& handler) {
  // One watch for the loop's life: a timed race per wait would cost a timer
  // and two tasks for every message.
  const auto ex = co_await asio::this_coro::executor;
  std::optional<async::IdleWatch> idle;
  if (policy.idle_limit) idle.emplace(ex, *policy.idle_limit, [&receiver] { return receiver.interrupt_recv(); });
  for (;;) {
    std::optional<transport::WsMessage> m = receiver.try_recv();
    if (!m) {
      m = co_await receiver.recv();
      if (!m) {
        if (idle && idle->fired()) co_return ReceiveOutcome{ReceiveEnd::IdleTimeout, std::nullopt};
        co_return ReceiveOutcome{ReceiveEnd::ConnectionLost, std::nullopt};
      }
    }
    if (idle) idle->saw_activity();
    if (!handler.proceed(*m)) co_return ReceiveOutcome{ReceiveEnd::Stopped, std::nullopt};
    switch (m->kind) {
      case transport::WsMessage::Kind::Close:
        co_return ReceiveOutcome{ReceiveEnd::ServerClosed, std::nullopt, m->close};
      case transport::WsMessage::Kind::Binary:
        break;
      default:
        handler.skipped(*m);
        continue;
    }
    auto env = protocol::RatchetEnvelope::read(m->data);
    if (!env) {
      handler.unreadable(env.error());
      continue;
    }
    auto plain = ratchet.open(*env, m->data);
    if (!plain) {
      handler.undecryptable(plain.error());
      if (policy.undecryptable == OnUndecryptable::EndSession)
        co_return ReceiveOutcome{ReceiveEnd::Undecryptable, std::move(plain).error()};
      continue;
    }
    ReceivedFrame frame{env->header.msg_type, *plain, *m};
    const FrameStep step = handler.on_frame(frame);
    bool go_on = step != FrameStep::Stop;
    if constexpr (requires { handler.wait_for_room(); }) {
      if (step == FrameStep::WaitForRoom) go_on = co_await handler.wait_for_room();
    }
    if (!go_on) co_return ReceiveOutcome{ReceiveEnd::Stopped, std::nullopt};
  }
}

}  // namespace kavlo::session
