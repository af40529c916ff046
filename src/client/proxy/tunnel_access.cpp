#include "client/proxy/tunnel_access.hpp"

namespace kavlo::proxy {

// The tunnel sessions are not part of this build yet: tunnelled connections
// fail with a clear error instead of pretending to connect.
constexpr const char* kNoSessions = "Tunnel sessions are not available in this build";

asio::awaitable<Result<std::shared_ptr<tunnel::MuxTunnel>>> acquire_mux_tunnel(const ProxyContext& ctx,
                                                                               const std::string&,
                                                                               const MuxWording& wording) {
  auto guard = co_await ctx.mux_tunnel->mutex.lock();
  co_return Error(kNoSessions).context(wording.connect_error);
}

asio::awaitable<Result<OpenedFlow>> open_flow(std::shared_ptr<tunnel::MuxTunnel>, std::string, uint16_t) {
  co_return Error(kNoSessions);
}

asio::awaitable<Result<void>> run_stream_relay(tcp::socket client, tcp::endpoint, std::string, const ProxyContext&,
                                               Bytes) {
  client.close();
  co_return Error(kNoSessions);
}

}  // namespace kavlo::proxy
