#pragma once
// The server connections' part of the running figures: open connections,
// WebSocket errors, what was sent and received, and how long a send took.

#include "client/transport/websocket.hpp"

namespace kavlo::stats {

// ws_metrics is the events sink every client connection hands to the transport.
transport::WsEvents* ws_metrics() noexcept;

}  // namespace kavlo::stats
