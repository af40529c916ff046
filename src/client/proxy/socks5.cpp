#include "client/proxy/socks5.hpp"

#include <array>
#include <cstdint>


#include "client/proxy/proxy_common.hpp"
#include "client/proxy/stream_io.hpp"
#include "core/log.hpp"

namespace kavlo::proxy {
namespace {

constexpr const char* kTarget = "kavlo::socks5";

// RFC 1928 and RFC 1929 values.
constexpr uint8_t kVersion = 5;
constexpr uint8_t kMethodNone = 0x00;
constexpr uint8_t kMethodUserPass = 0x02;
constexpr uint8_t kMethodRefused = 0xFF;
constexpr uint8_t kUserPassVersion = 1;
constexpr uint8_t kCmdConnect = 1;

constexpr std::array<uint8_t, 10> reply(uint8_t code) { return {kVersion, code, 0, 1, 0, 0, 0, 0, 0, 0}; }

// read_exact fills `out` and takes nothing past it. Bytes already there are
// taken in place: a handshake that arrived whole needs no scheduler trips.
asio::awaitable<Result<void>> read_exact(tcp::socket& s, std::span<uint8_t> out) {
  while (!out.empty()) {
    auto n = co_await read_available(s, out);
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return Error(kEarlyEof);
    out = out.subspan(*n);
  }
  co_return Result<void>();
}

asio::awaitable<Result<std::string>> read_sized_text(tcp::socket& s) {
  uint8_t len = 0;
  if (auto r = co_await read_exact(s, {&len, 1}); !r) co_return std::move(r).error();
  std::string text(len, '\0');
  if (auto r = co_await read_exact(s, {reinterpret_cast<uint8_t*>(text.data()), text.size()}); !r)
    co_return std::move(r).error();
  co_return text;
}

// authenticate runs the username/password exchange of RFC 1929.
asio::awaitable<Result<void>> authenticate(tcp::socket& s, const ProxyCredentials& creds) {
  uint8_t ver = 0;
  if (auto r = co_await read_exact(s, {&ver, 1}); !r) co_return std::move(r).error();
  auto user = co_await read_sized_text(s);
  if (!user) co_return std::move(user).error();
  auto pass = co_await read_sized_text(s);
  if (!pass) co_return std::move(pass).error();
  // Both comparisons always run, so the time does not tell which one failed.
  const bool user_ok = constant_time_equal(*user, creds.username);
  const bool pass_ok = constant_time_equal(*pass, creds.password);
  secure_wipe(pass->data(), pass->size());
  const bool ok = ver == kUserPassVersion && user_ok && pass_ok;
  const std::array<uint8_t, 2> status{kUserPassVersion, static_cast<uint8_t>(ok ? 0 : 1)};
  if (auto w = co_await write_now_to(s, status); !w) co_return std::move(w).error();
  if (!ok) co_return Error("SOCKS5 authentication failed");
  co_return Result<void>();
}

asio::awaitable<Result<void>> serve(tcp::socket& client, const tcp::endpoint& peer, const ProxyContext& ctx,
                                    const std::optional<ProxyCredentials>& creds) {
  std::array<uint8_t, 2> greeting{};
  if (auto r = co_await read_exact(client, greeting); !r) co_return std::move(r).error();
  if (greeting[0] != kVersion) co_return make_error("Invalid SOCKS version: expected 5, got {}", greeting[0]);
  Bytes methods(greeting[1]);
  if (auto r = co_await read_exact(client, methods); !r) co_return std::move(r).error();

  if (creds) {
    const bool offered = std::find(methods.begin(), methods.end(), kMethodUserPass) != methods.end();
    const std::array<uint8_t, 2> choice{kVersion, offered ? kMethodUserPass : kMethodRefused};
    if (auto w = co_await write_now_to(client, choice); !w) co_return std::move(w).error();
    if (!offered) co_return Error("No acceptable SOCKS5 authentication method offered");
    if (auto a = co_await authenticate(client, *creds); !a) co_return std::move(a).error();
  } else {
    const std::array<uint8_t, 2> choice{kVersion, kMethodNone};
    if (auto w = co_await write_now_to(client, choice); !w) co_return std::move(w).error();
  }

  std::array<uint8_t, 4> head{};  // VER CMD RSV ATYP; VER and RSV are not checked
  if (auto r = co_await read_exact(client, head); !r) co_return std::move(r).error();
  if (head[1] != kCmdConnect) {
    if (auto w = co_await write_now_to(client, reply(0x07)); !w) co_return std::move(w).error();
    co_return make_error("Only CONNECT command supported, got {}", head[1]);
  }

  std::string target;
  std::array<uint8_t, 2> port_bytes{};
  switch (head[3]) {
    case 1: {
      std::array<uint8_t, 4> a{};
      if (auto r = co_await read_exact(client, a); !r) co_return std::move(r).error();
      if (auto r = co_await read_exact(client, port_bytes); !r) co_return std::move(r).error();
      target = fmt::format("{}.{}.{}.{}:{}", a[0], a[1], a[2], a[3], (port_bytes[0] << 8) | port_bytes[1]);
      break;
    }
    case 3: {
      auto name = co_await read_sized_text(client);
      if (!name) co_return std::move(name).error();
      if (auto r = co_await read_exact(client, port_bytes); !r) co_return std::move(r).error();
      target = fmt::format("{}:{}", utf8_lossy(*name), (port_bytes[0] << 8) | port_bytes[1]);
      break;
    }
    case 4: {
      std::array<uint8_t, 18> a{};
      if (auto r = co_await read_exact(client, a); !r) co_return std::move(r).error();
      if (auto w = co_await write_now_to(client, reply(0x03)); !w) co_return std::move(w).error();
      co_return Error("IPv6 address type not supported (server has no IPv6 upstream)");
    }
    default:
      if (auto w = co_await write_now_to(client, reply(0x08)); !w) co_return std::move(w).error();
      co_return make_error("Invalid address type: {}", head[3]);
  }
  LOG_DEBUG(kTarget, "SOCKS5 target: {}", target);
  // Success goes out before the destination is routed or reached.
  if (auto w = co_await write_now_to(client, reply(0x00)); !w) co_return std::move(w).error();
  co_return co_await connect_and_relay_target(std::move(client), peer, std::move(target), ctx);
}

}  // namespace

std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // A maximal valid prefix of a sequence becomes one U+FFFD.
    size_t k = 1;
    if (len != 0) {
      for (; k < len && i + k < n; ++k) {
        const unsigned char cc = s[i + k];
        if (k == 1 ? (cc < lo || cc > hi) : (cc & 0xC0) != 0x80) break;
      }
    }
    if (len != 0 && k == len) {
      out.append(in.substr(i, len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += k;
  }
  return out;
}

asio::awaitable<void> handle_socks5_connection(tcp::socket client, ProxyContext ctx, tcp::endpoint peer,
                                               std::optional<ProxyCredentials> credentials) {
  const std::string who = endpoint_text(peer);
  LOG_DEBUG(kTarget, "New SOCKS5 connection from {}", who);
  auto r = co_await serve(client, peer, ctx, credentials);
  if (r) {
    LOG_DEBUG(kTarget, "SOCKS5 connection closed: {}", who);
  } else {
    LOG_ERROR(kTarget, "SOCKS5 connection error from {}: {}", who, r.error().message());
  }
}

}  // namespace kavlo::proxy
