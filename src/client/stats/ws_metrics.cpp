/*
 * Turns each transport connection event into a change to the process's running figures. Opens and
 * closes move the active-connection count, failures are counted by kind, and sends record their
 * time with their message and byte totals. One object serves the whole process, and ws_metrics
 * hands out its address.
 */
#include "client/stats/ws_metrics.hpp"

#include "client/stats/metrics_source.hpp"

namespace kavlo::stats {
namespace {

class WsMetrics final : public transport::WsEvents {
 public:
  void connect_failed() override { metrics().websocket_error(WebSocketError::Connect); }
  // The count stays right only while each opened is matched by exactly one closed.
  void opened() override { metrics().add(MetricCounter::ActiveConnections); }
  void closed() override { metrics().sub(MetricCounter::ActiveConnections); }
  void send_failed() override { metrics().websocket_error(WebSocketError::Send); }
  void receive_failed() override { metrics().websocket_error(WebSocketError::Receive); }
  void sent(uint64_t messages, uint64_t bytes, std::chrono::steady_clock::time_point started) override {
    metrics().timed(TimedOp::WebSocketSend, started);
    metrics().sent(messages, bytes);
  }
  void received(uint64_t bytes) override { metrics().received(bytes); }
};

WsMetrics process_ws_metrics;

}  // namespace

transport::WsEvents* ws_metrics() noexcept { return &process_ws_metrics; }

}  // namespace kavlo::stats
