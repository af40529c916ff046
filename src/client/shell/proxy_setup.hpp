#pragma once
// What proxy mode builds once at start-up and hands to the SOCKS5 server,
// the HTTP proxy and the DNS proxy: the server endpoint, the keys, the
// resolver and the split-tunnel engine.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/config/config.hpp"
#include "client/routing/dns_resolver.hpp"
#include "client/routing/split_tunnel.hpp"
#include "client/session/server_endpoint.hpp"
#include "core/error.hpp"

namespace kavlo::shell {

struct ProxyModeParts {
  session::ServerEndpoint endpoint;
  session::Credentials credentials;
  std::shared_ptr<routing::DnsResolver> dns_resolver;
  std::shared_ptr<routing::SplitTunnel> engine;
};

// proxy_mode_setup loads the credentials, then builds the resolver with its
// cache clean-up task and the split-tunnel engine with its reload task, both
// on `workers`. Fails only when the key or the bundle cannot be had.
boost::asio::awaitable<Result<ProxyModeParts>> proxy_mode_setup(const config::ClientConfig& config,
                                                                boost::asio::any_io_executor blocking,
                                                                boost::asio::any_io_executor workers);

}  // namespace kavlo::shell
