#include "client/proxy/http_proxy.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/proxy/http_forward.hpp"
#include "client/proxy/http_text.hpp"
#include "client/proxy/proxy_common.hpp"
#include "client/proxy/stream_io.hpp"
#include "client/proxy/tunnel_access.hpp"
#include "client/net/socket_io.hpp"
#include "core/base64.hpp"
#include "core/endpoint_text.hpp"
#include "core/log.hpp"
#include "core/log_error.hpp"
#include "core/utf8.hpp"

namespace kavlo::proxy {
namespace {

constexpr const char* kTarget = "kavlo::http_proxy";

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Connect is a CONNECT the request loop answered: where to, and what the
// client sent past its request.
struct Connect {
  std::string target;
  Bytes rest;
};

// serve_requests answers the client's requests until the connection ends or
// a CONNECT turns it into a tunnel, which it hands back: its frame (the
// reader's buffer, the last request) ends before the tunnel's long relay.
asio::awaitable<Result<std::optional<Connect>>> serve_requests(tcp::socket& client, const ProxyContext& ctx,
                                                               const std::optional<ProxyCredentials>& creds) {
  // One reader for the whole connection: bytes a client sends ahead belong
  // to its next request, or to the target after a CONNECT.
  SocketSource src(client);
  BufferedReader reader(src, 8192, 2048);
  for (;;) {
    RequestHead head;
    auto got = co_await read_request(reader, head);
    if (!got) co_return std::move(got).error();
    if (*got == ReadOutcome::End) co_return std::nullopt;

    if (creds && !check_proxy_auth(head.proxy_authorization, creds->username, creds->password)) {
      co_await write_all_to(client, to_bytes(kReply407));
      co_await net::finish_connection(client);
      co_return std::nullopt;
    }

    if (iequals(head.method, "CONNECT")) {
      std::string target = head.target.find(':') != std::string::npos ? head.target : head.target + ":443";
      LOG_DEBUG(kTarget, "HTTP CONNECT to {}", target);
      if (auto w = co_await write_all_to(client, to_bytes(kReply200)); !w) co_return std::move(w).error();
      co_return Connect{std::move(target), reader.take_buffered()};
    }

    auto close = co_await forward_http_request(reader, client, head, ctx);
    if (!close) {
      // Part of a response may be out: a reset, so it cannot pass for a whole one.
      net::reset_connection(client);
      co_return std::move(close).error();
    }
    if (*close || !head.persistent()) {
      // A body left unread (after a 413, say) must not turn the close into a reset.
      co_await net::finish_connection(client);
      co_return std::nullopt;
    }
  }
}

}  // namespace

bool check_proxy_auth(std::string_view value, std::string_view username, std::string_view password) {
  if (!value.starts_with("Basic ")) return false;
  auto decoded = base64_decode(value.substr(6));
  if (!decoded) return false;
  const SecretBytes secret(std::move(*decoded));  // wiped on every way out
  std::string_view text(reinterpret_cast<const char*>(secret.bytes().data()), secret.bytes().size());
  if (!valid_utf8(text)) return false;
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  // Both comparisons run before their results are combined.
  const bool user_ok = constant_time_equal(text.substr(0, colon), username);
  const bool pass_ok = constant_time_equal(text.substr(colon + 1), password);
  return user_ok & pass_ok;
}

HttpProxy::HttpProxy(tcp::endpoint listen, config::HttpProxyConfig config, ProxyContext shared)
    : config_(std::move(config)), listen_addr_(listen), front_(front_end_share(std::move(shared), config_)) {}

Result<void> HttpProxy::bind(const asio::any_io_executor& ex) {
  auto acc = std::make_shared<tcp::acceptor>(ex);
  boost::system::error_code ec;
  acc->open(listen_addr_.protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(listen_addr_, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::from_code(ec).context(fmt::format("Failed to bind HTTP proxy to {}", endpoint_text(listen_addr_)));
  acceptor_ = std::move(acc);
  return Result<void>();
}

tcp::endpoint HttpProxy::local_endpoint() const {
  boost::system::error_code ec;
  return acceptor_ ? acceptor_->local_endpoint(ec) : listen_addr_;
}

asio::awaitable<Error> HttpProxy::run(async::Workers workers) {
  auto ex = co_await asio::this_coro::executor;
  if (!acceptor_) {
    if (auto b = bind(ex); !b) co_return std::move(b).error();
  }
  LOG_INFO(kTarget, "HTTP proxy listening on {}", endpoint_text(listen_addr_));
  warn_if_open_to_others(listen_addr_, config_.auth_enabled, kTarget, "HTTP proxy");
  auto acceptor = acceptor_;
  co_return co_await run_accept_loop(*acceptor, std::move(workers), kTarget, [this](tcp::socket s, tcp::endpoint peer) {
    auto ex = s.get_executor();
    asio::co_spawn(ex, handle_http_connection(std::move(s), front_, peer), asio::detached);
  });
}

asio::awaitable<void> run_http_proxy_task(std::shared_ptr<HttpProxy> proxy, async::Workers workers) {
  Error e = co_await proxy->run(std::move(workers));
  LOG_ERROR("kavlo", "HTTP proxy fatal error: {}", e.message());
  log_causes("kavlo", e);
}

asio::awaitable<void> handle_http_connection(tcp::socket client, std::shared_ptr<const FrontEndShare> front,
                                             tcp::endpoint peer) {
  // The peer's text only where a line is written: most connections write none.
  LOG_DEBUG(kTarget, "New HTTP proxy connection from {}", endpoint_text(peer));
  // Served here, not in a function of its own: a frame less per connection.
  Result<void> r;
  auto connect = co_await serve_requests(client, front->ctx, front->credentials);
  if (!connect) {
    r = std::move(connect).error();
  } else if (*connect) {
    auto relayed = co_await connect_and_relay_target(std::move(client), peer, std::move((*connect)->target),
                                                     front->ctx, std::move((*connect)->rest));
    r = std::move(relayed);
  }
  if (!r) {
    LOG_DEBUG(kTarget, "HTTP connection error from {}: {}", endpoint_text(peer), r.error().message());
    log_causes(kTarget, r.error());
  }
}

}  // namespace kavlo::proxy
