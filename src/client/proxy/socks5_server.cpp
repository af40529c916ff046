/*
 * Runs the SOCKS5 listener. run opens, binds and listens on the configured endpoint, then gives
 * each accepted socket its own detached handler task. All the tasks share one FrontEndShare built
 * at construction.
 */
#include "client/proxy/socks5_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/proxy/proxy_common.hpp"
#include "client/proxy/socks5.hpp"
#include "core/endpoint_text.hpp"
#include "core/log.hpp"

namespace kavlo::proxy {
namespace {

constexpr const char* kTarget = "kavlo::socks5";

}  // namespace

// config_ is declared before front_, so front_end_share reads the config already moved into
// config_.
Socks5Server::Socks5Server(tcp::endpoint listen, config::Socks5Config config, ProxyContext shared)
    : listen_addr_(listen), config_(std::move(config)), front_(front_end_share(std::move(shared), config_)) {}

asio::awaitable<Error> Socks5Server::run(async::Workers workers) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  // Each step runs only if the ones before succeeded, so the first failure is the one reported.
  acceptor.open(listen_addr_.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(listen_addr_, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    co_return Error::from_code(ec).context(
        fmt::format("Failed to bind SOCKS5 proxy to {}", endpoint_text(listen_addr_)));
  LOG_INFO(kTarget, "SOCKS5 proxy listening on {}", config_.listen_address);
  warn_if_open_to_others(listen_addr_, config_.auth_enabled, kTarget, "SOCKS5 proxy");
  co_return co_await run_accept_loop(acceptor, workers, kTarget, [this](tcp::socket s, tcp::endpoint peer) {
    auto conn_ex = s.get_executor();
    // The task is detached on the socket's executor, so the accept loop goes on at once.
    asio::co_spawn(conn_ex, handle_socks5_connection(std::move(s), front_, peer),
                   asio::detached);
  });
}

}  // namespace kavlo::proxy
