#pragma once
// HostResolver: what the split-tunnel engine needs of name resolution, so a
// test can put a scripted resolver in place of the DnsResolver.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"

namespace kavlo::routing {

class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // resolve gives every address of `host` with `port`, or the lookup error.
  virtual boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve(std::string host,
                                                                                             uint16_t port) = 0;
};

}  // namespace kavlo::routing
