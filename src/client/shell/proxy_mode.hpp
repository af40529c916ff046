#pragma once
// Proxy mode: the PID file, the statistics task, the shared proxy-mode
// state, the optional HTTP proxy and the SOCKS5 listener, whose accept loop
// then runs for the rest of the process. No signal handling: it ends by an
// error or when the process is killed.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "client/config/config.hpp"
#include "core/error.hpp"

namespace kavlo::shell {

// check_proxy_settings refuses settings this build cannot serve safely or at
// all: authentication without a user name and password.
Result<void> check_proxy_settings(const config::ClientConfig& config);

// parse_dns_nameservers reads the DNS proxy's nameservers: "ip:port",
// "[v6]:port" or a bare address with port 53, warning about each one it
// skips; when none of a non-empty list is usable, the three built-in ones.
std::vector<boost::asio::ip::udp::endpoint> parse_dns_nameservers(const std::vector<std::string>& texts);

// run_socks5_mode returns only with the error that ended it.
boost::asio::awaitable<Result<void>> run_socks5_mode(config::ClientConfig config);

}  // namespace kavlo::shell
