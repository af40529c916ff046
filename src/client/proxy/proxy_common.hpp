#pragma once
// The target connector shared by the SOCKS5 server and the HTTP proxy's
// CONNECT: route the destination, then relay it directly, through a flow of
// the shared multiplexed tunnel, or over a relay connection of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/proxy/proxy_context.hpp"
#include "client/tunnel/mux_tunnel.hpp"
#include "core/async/channel.hpp"
#include "core/async/workers.hpp"
#include "core/bytes.hpp"
#include "core/error.hpp"

namespace kavlo::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Target {
  std::string host;  // kept as given: may be empty or hold ":" (a bracketed IPv6 literal keeps its brackets)
  uint16_t port = 0;
};

// usable_host: false for a name with a NUL byte, which the routing would
// judge whole and the system's lookup would cut short: another host than
// the one routed.
bool usable_host(std::string_view host);

// parse_target splits "host:port" at the last ":"; fails with "Invalid
// target format" (no ":", or a host that is not usable) or "Invalid port".
Result<Target> parse_target(std::string_view text);

// connect_direct looks `t` up with the system resolver (on the context's
// lookup pool when it has one) and connects to its addresses in turn.
asio::awaitable<Result<tcp::socket>> connect_direct(const Target& t, const ProxyContext& ctx);

// derive_mux_path is `mux_path` when set, else `server_path` without trailing
// "/" and ending in "/mux".
std::string derive_mux_path(const std::string& mux_path, const std::string& server_path);

// connect_and_relay_target routes `target` and carries the client connection
// to it until both directions have ended. `pending` holds bytes the client
// sent ahead; they reach the destination first. The connection is closed on
// every return.
asio::awaitable<Result<void>> connect_and_relay_target(tcp::socket client, tcp::endpoint peer, std::string target,
                                                       const ProxyContext& ctx, Bytes pending = {});

// relay_direct copies both ways; the end of one direction shuts down writing
// on the other connection, and it is done when both directions are. A failure
// stops both at once and is the result; else it is true when the
// destination's end went to the client. After the client's end, nothing
// reaching it for `fin_limit` (zero: no limit) resets both connections.
asio::awaitable<Result<bool>> relay_direct(tcp::socket& client, tcp::socket& upstream,
                                           std::chrono::milliseconds fin_limit = std::chrono::milliseconds(0));

// relay_flow carries the client connection over a flow's channels. The
// client's end of stream drops `tx` only (the server then knows the upload is
// complete); what the flow brings back is written until the flow ends, or
// until nothing reached the client for `fin_limit` since its end (zero: no
// limit). Then the client gets an end of stream, or a reset when the flow
// broke (`failed` says so after `rx` ended, or a send failed), the client
// connection did, or the limit ended it. True when the flow's end went to
// the client as an end of stream.
asio::awaitable<bool> relay_flow(tcp::socket& client, tunnel::MuxFlowSender tx, async::Receiver<Bytes> rx,
                                 std::function<bool()> failed = {},
                                 std::chrono::milliseconds fin_limit = std::chrono::milliseconds(0));

// constant_time_equal compares in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

// AcceptHandler takes one accepted connection, already on a strand of its
// own (spawn its task on the socket's executor), and its peer address.
using AcceptHandler = std::function<void(tcp::socket, tcp::endpoint)>;

// run_accept_loop accepts until the listener itself is broken: other accept
// errors are logged under `log_target`, at most once a second, and the loop
// goes on (after a pause when descriptors or memory ran out). Each connection
// gets a strand on the next of `workers`. Returns only that error.
asio::awaitable<Error> run_accept_loop(tcp::acceptor& acceptor, async::Workers workers, const char* log_target,
                                       AcceptHandler handler);

// warn_if_open_to_others warns when a listener without authentication takes
// connections from beyond this machine.
void warn_if_open_to_others(const tcp::endpoint& listen, bool auth, const char* log_target, std::string_view what);

}  // namespace kavlo::proxy
