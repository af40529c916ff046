#pragma once
// ask_nameserver: one DNS query to one nameserver over UDP, for the resolver
// and the DNS proxy alike. Up to three attempts, each from a new socket bound
// to the nameserver's family, each waiting a bounded time for an answer from
// the nameserver's own address and port.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace kavlo::routing {

struct NameserverQuery {
  // build makes one attempt's datagram, so each attempt may have its own ID.
  std::function<Bytes()> build;
  // answers tells whether `reply` answers `query`; any other datagram is
  // dropped and the wait goes on.
  std::function<bool(ByteView reply, ByteView query)> answers;
};

// How one caller talks to nameservers and words the failures.
struct NameserverExchange {
  std::chrono::steady_clock::duration timeout;     // one attempt's wait
  std::chrono::steady_clock::duration retry_step;  // pause k * step before attempt k
  size_t max_reply = 512;                          // a longer datagram is cut to this
  std::string_view bind_failure;                   // empty: the socket's own error text
  bool os_error_numbers = false;                   // send and receive errors end in "(os error N)"
};

inline constexpr int kNameserverAttempts = 3;

// ask_nameserver returns the first datagram that answers. A socket that cannot
// be had ends the query at once; otherwise it fails after the last attempt
// with "Nameserver {} failed after 3 attempts — last: {}".
boost::asio::awaitable<Result<Bytes>> ask_nameserver(boost::asio::ip::udp::endpoint ns, const NameserverQuery& query,
                                                     const NameserverExchange& exchange);

}  // namespace kavlo::routing
